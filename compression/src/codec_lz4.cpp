// lz4 frame format with content size and content checksum; levels above 2 use the high-compression
// mode. Decoding takes frame after frame until the input ends.
#include <lz4frame.h>

#include <algorithm>
#include <memory>

#include "codec.hpp"

namespace compression {
namespace {

struct CctxFree {
  void operator()(LZ4F_cctx *c) const { LZ4F_freeCompressionContext(c); }
};
struct DctxFree {
  void operator()(LZ4F_dctx *d) const { LZ4F_freeDecompressionContext(d); }
};

LZ4F_cctx *threadCctx() {
  thread_local std::unique_ptr<LZ4F_cctx, CctxFree> cctx([] {
    LZ4F_cctx *c = nullptr;
    return LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION)) ? nullptr : c;
  }());
  if (!cctx) throw Failure(COMPRESSION_NO_MEMORY, "lz4: out of memory for a compression context");
  return cctx.get();
}

LZ4F_dctx *threadDctx() {
  thread_local std::unique_ptr<LZ4F_dctx, DctxFree> dctx([] {
    LZ4F_dctx *d = nullptr;
    return LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION)) ? nullptr : d;
  }());
  if (!dctx) throw Failure(COMPRESSION_NO_MEMORY, "lz4: out of memory for a decompression context");
  return dctx.get();
}

} // namespace

void compressLz4(const unsigned char *in, size_t size, int level, Output &out) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentSize = size;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.compressionLevel = level; // from 3 on the frame compressor switches to high compression
  LZ4F_cctx *cctx = threadCctx();
  out.reserve(LZ4F_compressFrameBound(size, &prefs) + LZ4F_HEADER_SIZE_MAX);
  auto check = [](size_t code) {
    if (LZ4F_isError(code)) throw Failure(COMPRESSION_CODEC_ERROR, std::string("lz4: ") + LZ4F_getErrorName(code));
    return code;
  };
  out.advance(check(LZ4F_compressBegin(cctx, out.end(), out.room(), &prefs)));
  out.advance(check(LZ4F_compressUpdate(cctx, out.end(), out.room(), in, size, nullptr)));
  out.advance(check(LZ4F_compressEnd(cctx, out.end(), out.room(), nullptr)));
}

void decompressLz4(const unsigned char *in, size_t size, Output &out) {
  LZ4F_dctx *dctx = threadDctx();
  LZ4F_resetDecompressionContext(dctx);
  // The frame's declared size is a hint only, never more than lz4's largest ratio of the input allows.
  // Reading the header here consumes it: decoding goes on right behind it.
  size_t hint = size * 4 + 1024;
  LZ4F_frameInfo_t info{};
  size_t position = size;
  if (LZ4F_isError(LZ4F_getFrameInfo(dctx, &info, in, &position))) {
    LZ4F_resetDecompressionContext(dctx);
    position = 0;
  } else if (info.contentSize > 0) {
    hint = static_cast<size_t>(std::min<unsigned long long>(info.contentSize, size * 256ull + 65536));
  }
  out.reserve(std::min(hint, decompressionBound()));
  hint = 1;
  while (position < size) {
    out.ensureRoom(std::max(2 * size, size_t{4096}));
    size_t produced = out.room();
    size_t consumed = size - position;
    hint = LZ4F_decompress(dctx, out.end(), &produced, in + position, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      LZ4F_resetDecompressionContext(dctx);
      throw Failure(COMPRESSION_BAD_INPUT, std::string("lz4: corrupt input: ") + LZ4F_getErrorName(hint));
    }
    position += consumed;
    out.advance(produced);
    if (consumed == 0 && produced == 0 && out.room() > 0) break;
  }
  while (hint != 0) { // input used up: flush what the decoder still holds
    out.ensureRoom(65536);
    size_t produced = out.room();
    size_t consumed = 0;
    hint = LZ4F_decompress(dctx, out.end(), &produced, nullptr, &consumed, nullptr);
    if (LZ4F_isError(hint)) {
      LZ4F_resetDecompressionContext(dctx);
      throw Failure(COMPRESSION_BAD_INPUT, std::string("lz4: corrupt input: ") + LZ4F_getErrorName(hint));
    }
    out.advance(produced);
    if (produced == 0) {
      LZ4F_resetDecompressionContext(dctx);
      throw Failure(COMPRESSION_BAD_INPUT, "lz4: truncated input");
    }
  }
}

} // namespace compression
