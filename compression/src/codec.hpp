// What the codec families share: the chosen codec and level, the growing output block with its bound,
// and the failure that carries a reason up to compressionLastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "compression.h"

namespace compression {

enum class Codec { Zstd, Gzip, Zlib, Lz4, Xz, Bzip2 };

struct Choice {
  Codec codec = Codec::Zstd;
  int level = 3;
};

// Reads "codec[:level]"; throws Failure(COMPRESSION_BAD_SPECIAL) quoting the string.
Choice parseSpecial(const CciChar *special);
const char *codecName(Codec codec);

struct Failure : std::runtime_error {
  int result;
  Failure(int result_, const std::string &reason) : std::runtime_error(reason), result(result_) {}
};

// The caller's output record as a growing C-heap block: `used` bytes are result, `capacity` allocated.
// Growth never passes `bound`; the record is updated on every growth so it always holds a valid block.
class Output {
public:
  Output(ByteArray &record, size_t bound);
  unsigned char *end() { return data() + used_; }
  unsigned char *data() { return record_.pointer; }
  size_t used() const { return used_; }
  size_t capacity() const { return capacity_; }
  size_t room() const { return capacity_ - used_; }
  void advance(size_t bytes) { used_ += bytes; }
  // Makes room for at least `bytes` more, growing geometrically; throws COMPRESSION_TOO_LARGE past the bound.
  void reserve(size_t bytes);
  // Ensures some room, for streaming decoders that fill what they are given.
  void ensureRoom(size_t hint);
  void finish() { record_.size = static_cast<int32_t>(used_); }

private:
  ByteArray &record_;
  size_t capacity_;
  size_t used_ = 0;
  size_t bound_;
};

// The most bytes any result may have: a ByteArray holds at most 2^31 - 1.
constexpr size_t kByteArrayMax = 0x7FFFFFFF;
// The decompression bound of this process: COMPRESSION_MAX_OUTPUT, default 1 GiB, at most kByteArrayMax.
size_t decompressionBound();

// One function per family. Inputs are never empty.
void compressZstd(const unsigned char *in, size_t size, int level, Output &out);
void compressDeflate(const unsigned char *in, size_t size, int level, bool gzip, Output &out);
void compressLz4(const unsigned char *in, size_t size, int level, Output &out);
void compressXz(const unsigned char *in, size_t size, int level, Output &out);
void compressBzip2(const unsigned char *in, size_t size, int level, Output &out);

void decompressZstd(const unsigned char *in, size_t size, Output &out);
void decompressDeflate(const unsigned char *in, size_t size, bool gzip, Output &out);
void decompressLz4(const unsigned char *in, size_t size, Output &out);
void decompressXz(const unsigned char *in, size_t size, Output &out);
void decompressBzip2(const unsigned char *in, size_t size, Output &out);

// Recognises the format by its magic bytes (zlib by its header check); throws on none.
Codec detectFormat(const unsigned char *in, size_t size);

} // namespace compression
