// xz through liblzma: presets 0 to 9 with a CRC-64 check; decoding takes concatenated streams whole,
// with the decoder's memory limited. Each thread keeps one encoder and one decoder, which liblzma
// re-initialises in place, so a message does not pay for the match finder's tables again.
#include <lzma.h>

#include <algorithm>

#include "codec.hpp"
#include "thread_object.hpp"

namespace compression {
namespace {

constexpr uint64_t kDecoderMemoryLimit = uint64_t{256} << 20;
// A stream is kept for the next message only up to this much memory (every decoder of the standard
// presets, encoders up to preset 6); a larger one is given back when its message is done.
constexpr uint64_t kKeptMemory = uint64_t{128} << 20;

struct Streams {
  lzma_stream encoder = LZMA_STREAM_INIT;
  lzma_stream decoder = LZMA_STREAM_INIT;
  ~Streams() {
    lzma_end(&encoder);
    lzma_end(&decoder);
  }
};

void giveBack(lzma_stream &stream) {
  lzma_end(&stream);
  stream = LZMA_STREAM_INIT;
}

// A stream is kept for the next message only when its message went through and it is not large: one
// that failed halfway holds whatever it had made, which goes back at once.
struct KeepIfSound {
  lzma_stream &stream;
  bool sound = false;
  ~KeepIfSound() {
    if (!sound || lzma_memusage(&stream) > kKeptMemory) giveBack(stream);
  }
};

Streams &threadStreams() {
  Streams *streams = kiv::threadObject<Streams>();
  if (streams == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "xz: out of memory for the thread's streams");
  return *streams;
}

} // namespace

void compressXz(const unsigned char *in, size_t size, int level, Output &out) {
  lzma_stream &stream = threadStreams().encoder;
  KeepIfSound keep{stream};
  lzma_ret rc = lzma_easy_encoder(&stream, static_cast<uint32_t>(level), LZMA_CHECK_CRC64);
  if (rc == LZMA_MEM_ERROR) throw Failure(COMPRESSION_NO_MEMORY, "xz: out of memory");
  if (rc != LZMA_OK) throw Failure(COMPRESSION_CODEC_ERROR, "xz: cannot start the encoder (code " + std::to_string(rc) + ")");
  // Straight into the caller's block, grown only when the stream does not fit it.
  stream.next_in = in;
  stream.avail_in = size;
  for (;;) {
    out.ensureRoom(scaled(size / 2, 1, 4096));
    stream.next_out = out.end();
    stream.avail_out = out.room();
    const size_t roomBefore = stream.avail_out;
    rc = lzma_code(&stream, LZMA_FINISH);
    out.advance(roomBefore - stream.avail_out);
    if (rc == LZMA_STREAM_END) {
      keep.sound = true;
      return;
    }
    if (rc == LZMA_MEM_ERROR) throw Failure(COMPRESSION_NO_MEMORY, "xz: out of memory");
    if (rc != LZMA_OK) throw Failure(COMPRESSION_CODEC_ERROR, "xz: compression failed (code " + std::to_string(rc) + ")");
  }
}

void decompressXz(const unsigned char *in, size_t size, Output &out) {
  lzma_stream &stream = threadStreams().decoder;
  KeepIfSound keep{stream};
  lzma_ret rc = lzma_stream_decoder(&stream, kDecoderMemoryLimit, LZMA_CONCATENATED);
  if (rc != LZMA_OK) throw Failure(COMPRESSION_NO_MEMORY, "xz: cannot start the decoder");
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
    case LZMA_STREAM_END: keep.sound = true; return;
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
