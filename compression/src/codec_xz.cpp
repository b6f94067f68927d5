// xz through liblzma: presets 0 to 9 with a CRC-64 check; decoding takes concatenated streams whole,
// with the decoder's memory limited.
#include <lzma.h>

#include <algorithm>

#include "codec.hpp"

namespace compression {
namespace {

constexpr uint64_t kDecoderMemoryLimit = uint64_t{256} << 20;

struct StreamEnd {
  lzma_stream *stream;
  ~StreamEnd() { lzma_end(stream); }
};

} // namespace

void compressXz(const unsigned char *in, size_t size, int level, Output &out) {
  out.reserve(lzma_stream_buffer_bound(size)); // as far as the limit allows: a result that does not fit is a BUF_ERROR
  size_t position = 0;
  const lzma_ret rc = lzma_easy_buffer_encode(static_cast<uint32_t>(level), LZMA_CHECK_CRC64, nullptr, in, size,
                                              out.end(), &position, out.room());
  if (rc == LZMA_MEM_ERROR) throw Failure(COMPRESSION_NO_MEMORY, "xz: out of memory");
  if (rc == LZMA_BUF_ERROR) throw out.tooLarge();
  if (rc != LZMA_OK) throw Failure(COMPRESSION_CODEC_ERROR, "xz: compression failed (code " + std::to_string(rc) + ")");
  out.advance(position);
}

void decompressXz(const unsigned char *in, size_t size, Output &out) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret rc = lzma_stream_decoder(&stream, kDecoderMemoryLimit, LZMA_CONCATENATED);
  if (rc != LZMA_OK) throw Failure(COMPRESSION_NO_MEMORY, "xz: cannot start the decoder");
  StreamEnd end{&stream};
  stream.next_in = in;
  stream.avail_in = size;
  out.reserve(scaled(size, 4, 1024));
  for (;;) {
    out.ensureRoom(scaled(size, 2));
    stream.next_out = out.end();
    stream.avail_out = out.room();
    const size_t roomBefore = stream.avail_out;
    rc = lzma_code(&stream, stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    out.advance(roomBefore - stream.avail_out);
    switch (rc) {
    case LZMA_OK: continue;
    case LZMA_STREAM_END: return;
    case LZMA_BUF_ERROR: throw Failure(COMPRESSION_BAD_INPUT, "xz: truncated input");
    case LZMA_DATA_ERROR: throw Failure(COMPRESSION_BAD_INPUT, "xz: corrupt input");
    case LZMA_FORMAT_ERROR: throw Failure(COMPRESSION_BAD_INPUT, "xz: not an xz stream");
    case LZMA_OPTIONS_ERROR: throw Failure(COMPRESSION_BAD_INPUT, "xz: unsupported options in the stream header");
    case LZMA_MEMLIMIT_ERROR: throw Failure(COMPRESSION_TOO_LARGE, "xz: the stream needs more decoder memory than allowed");
    case LZMA_MEM_ERROR: throw Failure(COMPRESSION_NO_MEMORY, "xz: out of memory");
    default: throw Failure(COMPRESSION_BAD_INPUT, "xz: decoding failed (code " + std::to_string(rc) + ")");
    }
  }
}

} // namespace compression
