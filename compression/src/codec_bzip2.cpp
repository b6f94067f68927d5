// bzip2 through libbz2: block sizes 1 to 9 (x100 kB); decoding takes concatenated streams whole and
// verifies every block and stream CRC.
#include <bzlib.h>

#include <algorithm>
#include <climits>

#include "codec.hpp"

namespace compression {

void compressBzip2(const unsigned char *in, size_t size, int level, Output &out) {
  // Zeroing leaves the allocator fields null, so libbz2 uses its own malloc and free.
  bz_stream stream{};
  // The level is libbz2's block size in 100 kB units, 1 to 9 as parseSpecial admits. Verbosity and
  // work factor are left at 0, libbz2's defaults.
  const int started = BZ2_bzCompressInit(&stream, level, 0, 0);
  if (started == BZ_MEM_ERROR) throw Failure(COMPRESSION_NO_MEMORY, "bzip2: out of memory");
  if (started != BZ_OK) throw Failure(COMPRESSION_CODEC_ERROR, "bzip2: cannot start the encoder");
  // Frees the encoder on every exit, including the throws from Output.
  struct End {
    bz_stream *s;
    ~End() { BZ2_bzCompressEnd(s); }
  } end{&stream};
  // Straight into the caller's block, grown only when the stream does not fit it.
  stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
  // The input came from a ByteArray, at most 2^31 - 1 bytes, so it fits an unsigned int.
  stream.avail_in = static_cast<unsigned int>(size);
  for (;;) {
    // Grows only when the block is full, by at least half the input plus 4096 bytes. For example,
    // 1,048,576 input bytes ask for at least 528,384.
    out.ensureRoom(scaled(size / 2, 1, 4096));
    stream.next_out = reinterpret_cast<char *>(out.end());
    stream.avail_out = static_cast<unsigned int>(std::min<size_t>(out.room(), UINT_MAX));
    const unsigned int roomBefore = stream.avail_out;
    const int rc = BZ2_bzCompress(&stream, BZ_FINISH);
    // Counts the output before rc is judged. A result that reaches the byte past the bound then
    // fails here with COMPRESSION_TOO_LARGE.
    out.advance(roomBefore - stream.avail_out);
    if (rc == BZ_STREAM_END) return;
    // BZ_FINISH_OK means more output is pending, so the loop gives more room and calls again.
    if (rc != BZ_FINISH_OK) throw Failure(COMPRESSION_CODEC_ERROR, "bzip2: compression failed (code " + std::to_string(rc) + ")");
  }
}

void decompressBzip2(const unsigned char *in, size_t size, Output &out) {
  bz_stream stream{};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw Failure(COMPRESSION_NO_MEMORY, "bzip2: cannot start the decoder");
  struct End {
    bz_stream *s;
    ~End() { BZ2_bzDecompressEnd(s); }
  } end{&stream};
  stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
  stream.avail_in = static_cast<unsigned int>(size);
  // Starts at four times the input plus 1024 bytes. For example, a 10,000-byte input gets 41,024
  // bytes, which Output keeps within the bound.
  out.reserve(scaled(size, 4, 1024));
  for (;;) {
    out.ensureRoom(scaled(size, 2));
    stream.next_out = reinterpret_cast<char *>(out.end());
    stream.avail_out = static_cast<unsigned int>(std::min<size_t>(out.room(), UINT_MAX));
    const unsigned int roomBefore = stream.avail_out;
    const int rc = BZ2_bzDecompress(&stream);
    out.advance(roomBefore - stream.avail_out);
    if (rc == BZ_STREAM_END) {
      if (stream.avail_in == 0) return;
      // A following stream must begin with "BZh" and have at least its block-size byte. A decoder
      // stops at a stream's end, so it is restarted on the rest.
      if (stream.avail_in >= 4 && stream.next_in[0] == 'B' && stream.next_in[1] == 'Z' && stream.next_in[2] == 'h') {
        char *next = stream.next_in; // another stream follows: start again on it
        const unsigned int left = stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        // Cleared again so the new decoder also takes libbz2's default allocators.
        stream = bz_stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) throw Failure(COMPRESSION_NO_MEMORY, "bzip2: cannot restart the decoder");
        stream.next_in = next;
        stream.avail_in = left;
        continue;
      }
      throw Failure(COMPRESSION_BAD_INPUT, "bzip2: unexpected data after the end of the stream");
    }
    if (rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC) throw Failure(COMPRESSION_BAD_INPUT, "bzip2: corrupt input");
    if (rc == BZ_MEM_ERROR) throw Failure(COMPRESSION_NO_MEMORY, "bzip2: out of memory");
    if (rc != BZ_OK) throw Failure(COMPRESSION_CODEC_ERROR, "bzip2: decoding failed (code " + std::to_string(rc) + ")");
    // BZ_OK with every input byte used and room still free means the decoder wants input that does
    // not exist. A full block instead loops for more room.
    if (stream.avail_in == 0 && stream.avail_out > 0) throw Failure(COMPRESSION_BAD_INPUT, "bzip2: truncated input");
  }
}

} // namespace compression
