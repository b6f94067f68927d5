// lz4 frame format with content size and content checksum; levels above 2 use the high-compression
// mode. Decoding takes frame after frame until the input ends.
#define LZ4F_STATIC_LINKING_ONLY // LZ4F_compressFrame_usingCDict: one frame with the thread's context
#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec.hpp"
#include "thread_object.hpp"

namespace compression {
namespace {

struct CctxFree {
  void operator()(LZ4F_cctx *c) const { LZ4F_freeCompressionContext(c); }
};
struct DctxFree {
  void operator()(LZ4F_dctx *d) const { LZ4F_freeDecompressionContext(d); }
};

// Inputs up to this size are made into a frame by one call (lz4's own one-shot frame maker).
constexpr size_t kOneCallInput = 64 << 10;

// Where a step's worst case does not fit the caller's block: at most one chunk's worst case, kept.
struct Scratch {
  std::vector<unsigned char> bytes;
};

// A context that could not be made is tried again on the next call, not lost for the thread.
LZ4F_cctx *threadCctx() {
  auto *held = kiv::threadObject<std::unique_ptr<LZ4F_cctx, CctxFree>>();
  if (held == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "lz4: out of memory for a compression context");
  auto &cctx = *held;
  if (!cctx) {
    LZ4F_cctx *c = nullptr;
    if (!LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION))) cctx.reset(c);
  }
  if (!cctx) throw Failure(COMPRESSION_NO_MEMORY, "lz4: out of memory for a compression context");
  return cctx.get();
}

LZ4F_dctx *threadDctx() {
  auto *held = kiv::threadObject<std::unique_ptr<LZ4F_dctx, DctxFree>>();
  if (held == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "lz4: out of memory for a decompression context");
  auto &dctx = *held;
  if (!dctx) {
    LZ4F_dctx *d = nullptr;
    if (!LZ4F_isError(LZ4F_createDecompressionContext(&d, LZ4F_VERSION))) dctx.reset(d);
  }
  if (!dctx) throw Failure(COMPRESSION_NO_MEMORY, "lz4: out of memory for a decompression context");
  return dctx.get();
}

} // namespace

void compressLz4(const unsigned char *in, size_t size, int level, Output &out) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentSize = size;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.compressionLevel = level; // from 3 on the frame compressor switches to high compression
  // Independent blocks flushed as they are made need no staging buffer in the context, which lz4 would
  // otherwise allocate and clear again for every frame; the block size is the smallest that holds the input.
  prefs.autoFlush = 1;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.blockSizeID = size <= (64u << 10)    ? LZ4F_max64KB
                                : size <= (256u << 10) ? LZ4F_max256KB
                                : size <= (1u << 20)   ? LZ4F_max1MB
                                                       : LZ4F_max4MB;
  LZ4F_cctx *cctx = threadCctx();
  auto check = [](size_t code) {
    if (LZ4F_isError(code)) {
      // The error's name is all the shared library lets us read of it.
      const bool memory = std::strcmp(LZ4F_getErrorName(code), "ERROR_allocation_failed") == 0;
      throw Failure(memory ? COMPRESSION_NO_MEMORY : COMPRESSION_CODEC_ERROR, std::string("lz4: ") + LZ4F_getErrorName(code));
    }
    return code;
  };
  // lz4 wants room for the worst case of every step. A step that has it in the caller's block goes
  // straight there; one that has not (a small message's only step, the last of a large one) goes to the
  // thread's scratch block and is copied in, so the caller's block grows only for a result that does not
  // fit it, and never to a fresh worst-case block.
  auto emit = [&](size_t worst, auto &&step) {
    if (out.room() >= worst) {
      out.advance(check(step(out.end(), out.room())));
      return;
    }
    Scratch *scratch = kiv::threadObject<Scratch>();
    if (scratch == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "lz4: out of memory for a scratch block");
    if (scratch->bytes.size() < worst) scratch->bytes.resize(worst);
    out.append(scratch->bytes.data(), check(step(scratch->bytes.data(), worst)));
  };
  // A small input is one frame made in one call: into the caller's block where its worst case fits there,
  // else into the scratch block and copied in once.
  if (size <= kOneCallInput) {
    const size_t worst = LZ4F_compressFrameBound(size, &prefs);
    if (out.room() >= worst) {
      out.advance(check(LZ4F_compressFrame_usingCDict(cctx, out.end(), out.room(), in, size, nullptr, &prefs)));
      return;
    }
    Scratch *scratch = kiv::threadObject<Scratch>();
    if (scratch == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "lz4: out of memory for a scratch block");
    if (scratch->bytes.size() < worst) scratch->bytes.resize(worst);
    out.append(scratch->bytes.data(), check(LZ4F_compressFrame_usingCDict(cctx, scratch->bytes.data(), worst, in, size, nullptr, &prefs)));
    return;
  }
  emit(LZ4F_HEADER_SIZE_MAX, [&](unsigned char *to, size_t room) { return LZ4F_compressBegin(cctx, to, room, &prefs); });
  constexpr size_t kChunk = size_t{4} << 20;
  for (size_t at = 0; at < size; at += kChunk) {
    const size_t chunk = std::min(kChunk, size - at);
    emit(LZ4F_compressBound(chunk, &prefs),
         [&](unsigned char *to, size_t room) { return LZ4F_compressUpdate(cctx, to, room, in + at, chunk, nullptr); });
  }
  emit(LZ4F_compressBound(0, &prefs), [&](unsigned char *to, size_t room) { return LZ4F_compressEnd(cctx, to, room, nullptr); });
}

void decompressLz4(const unsigned char *in, size_t size, Output &out) {
  LZ4F_dctx *dctx = threadDctx();
  LZ4F_resetDecompressionContext(dctx);
  // The frame's declared size is a hint only, never more than lz4's largest ratio of the input allows.
  // Reading the header here consumes it: decoding goes on right behind it.
  size_t hint = scaled(size, 4, 1024);
  LZ4F_frameInfo_t info{};
  size_t position = size;
  if (LZ4F_isError(LZ4F_getFrameInfo(dctx, &info, in, &position))) {
    LZ4F_resetDecompressionContext(dctx);
    position = 0;
  } else if (info.contentSize > 0) {
    hint = static_cast<size_t>(std::min<unsigned long long>(info.contentSize, scaled(size, 256, 65536)));
  }
  out.reserve(hint);
  hint = 1;
  while (position < size) {
    out.ensureRoom(scaled(size, 2));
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
