// gzip and zlib through zlib: deflate and inflate stream into the growing output, deflate from the
// caller's block on; inflate taking concatenated gzip members whole and verifying every CRC-32 and Adler-32.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "codec.hpp"
#include "thread_object.hpp"

namespace compression {
namespace {

constexpr int kGzipWindow = 15 + 16;
constexpr int kZlibWindow = 15;

// A deflate stream per thread, kept while the format and level stay the same.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  int window = 0;
  int level = 0;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
  z_stream &get(int window_, int level_) {
    if (ready && window == window_ && level == level_) {
      deflateReset(&stream);
      return stream;
    }
    if (ready) deflateEnd(&stream);
    ready = false;
    std::memset(&stream, 0, sizeof stream);
    const int rc = deflateInit2(&stream, level_, Z_DEFLATED, window_, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw Failure(rc == Z_MEM_ERROR ? COMPRESSION_NO_MEMORY : COMPRESSION_CODEC_ERROR, "zlib: cannot start deflate");
    ready = true;
    window = window_;
    level = level_;
    return stream;
  }
};

struct Inflater {
  z_stream stream{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&stream);
  }
  z_stream &get(int window) {
    if (ready) {
      if (inflateReset2(&stream, window) == Z_OK) return stream;
      inflateEnd(&stream);
      ready = false;
    }
    std::memset(&stream, 0, sizeof stream);
    const int rc = inflateInit2(&stream, window);
    if (rc != Z_OK) throw Failure(rc == Z_MEM_ERROR ? COMPRESSION_NO_MEMORY : COMPRESSION_CODEC_ERROR, "zlib: cannot start inflate");
    ready = true;
    return stream;
  }
};

} // namespace

void compressDeflate(const unsigned char *in, size_t size, int level, bool gzip, Output &out) {
  Deflater *deflater = kiv::threadObject<Deflater>();
  if (deflater == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "zlib: out of memory for a deflate stream");
  z_stream &z = deflater->get(gzip ? kGzipWindow : kZlibWindow, level);
  // Straight into the caller's block, grown only when the stream does not fit it.
  z.next_in = const_cast<Bytef *>(in);
  z.avail_in = static_cast<uInt>(size);
  for (;;) {
    out.ensureRoom(scaled(size / 2, 1, 4096));
    z.next_out = out.end();
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.room(), UINT_MAX));
    const uInt roomBefore = z.avail_out;
    const int rc = deflate(&z, Z_FINISH);
    out.advance(roomBefore - z.avail_out);
    if (rc == Z_STREAM_END) return;
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw Failure(COMPRESSION_CODEC_ERROR, "zlib: deflate failed");
  }
}

size_t inflateStream(int window, const unsigned char *in, size_t size, Output &out, const char *format) {
  Inflater *inflater = kiv::threadObject<Inflater>();
  if (inflater == nullptr) throw Failure(COMPRESSION_NO_MEMORY, std::string(format) + ": out of memory for an inflate stream");
  z_stream &z = inflater->get(window);
  z.next_in = const_cast<Bytef *>(in);
  z.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
  out.reserve(scaled(size, 4, 1024));
  for (;;) {
    out.ensureRoom(scaled(size, 2));
    z.next_out = out.end();
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.room(), UINT_MAX));
    const uInt roomBefore = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.advance(roomBefore - z.avail_out);
    if (rc == Z_STREAM_END) return size - z.avail_in;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
      throw Failure(COMPRESSION_BAD_INPUT, std::string(format) + ": corrupt input" + (z.msg ? std::string(": ") + z.msg : ""));
    if (rc == Z_MEM_ERROR) throw Failure(COMPRESSION_NO_MEMORY, std::string(format) + ": out of memory");
    if (rc == Z_BUF_ERROR && z.avail_in == 0) throw Failure(COMPRESSION_BAD_INPUT, std::string(format) + ": truncated input");
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw Failure(COMPRESSION_CODEC_ERROR, std::string(format) + ": inflate failed");
    if (z.avail_in == 0 && z.avail_out > 0) throw Failure(COMPRESSION_BAD_INPUT, std::string(format) + ": truncated input");
  }
}

void decompressDeflate(const unsigned char *in, size_t size, bool gzip, Output &out) {
  const char *format = gzip ? "gzip" : "zlib";
  for (size_t at = 0;;) {
    at += inflateStream(gzip ? kGzipWindow : kZlibWindow, in + at, size - at, out, format);
    if (at == size) return;
    // Another gzip member follows: take it whole. Anything else after the end is not ours to ignore.
    if (gzip && size - at >= 2 && in[at] == 0x1F && in[at + 1] == 0x8B) continue;
    throw Failure(COMPRESSION_BAD_INPUT, std::string(format) + ": unexpected data after the end of the stream");
  }
}

} // namespace compression
