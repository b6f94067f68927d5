// What the codec families share: the chosen codec and level, the growing output block with its bound,
// and the failure that carries a reason up to compressionLastError().
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>

#include "compression.h"

namespace compression {

// In the order of the public format records (codec_choice.cpp).
enum class Codec { Zstd, Gzip, Zlib, Lz4, Xz, Bzip2, Zip }; // (zip is read, never written)

struct Choice {
  Codec codec = Codec::Zstd;
  int level = 3;
  std::string dictionary; // zstd only: a file of the dictionary folder, or empty
};

// Reads "codec[:level]" or "zstd:level:dict=NAME"; throws Failure(COMPRESSION_BAD_SPECIAL) quoting the string.
Choice parseSpecial(const CciChar *special);
// The same, parsed again only when the string differs from the last one this thread parsed.
Choice specialChoice(const CciChar *special);
// Whether a dictionary may be named so (a file of the dictionary folder).
bool isDictionaryName(const std::string &name);
const char *codecName(Codec codec);
// The public records of the formats, and the one of a codec.
const CompressionFormat *formats();
const CompressionFormat *formatOf(Codec codec);

struct Failure : std::runtime_error {
  int result;
  uint32_t missingDictionary = 0; // the dictionary ID the data needs and the folder lacks
  Failure(int result_, const std::string &reason) : std::runtime_error(reason), result(result_) {}
};

// The most bytes any result may have: a ByteArray holds at most 2^31 - 1.
constexpr size_t kByteArrayMax = CCI_BYTE_ARRAY_MAX;

// How many bytes a result may have, and how a failure names that limit.
struct Bound {
  size_t bytes;
  const char *name;
};
constexpr Bound kLargestByteArray{kByteArrayMax, "the largest byte array"};

// The decompression bound of this process: COMPRESSION_MAX_OUTPUT, a decimal number of bytes from 1 to
// kByteArrayMax, default 1 GiB. Any other value throws COMPRESSION_BAD_CONFIGURATION: a misconfigured
// bound must show, never widen.
Bound decompressionBound();
// The same from the variable's text as the environment holds it (null: unset).
Bound decompressionBound(const char *text);

// `factor * size + extra`, saturated at kByteArrayMax + 1: sizes of hints never wrap, whatever size_t is.
constexpr size_t scaled(size_t size, size_t factor, size_t extra = 0) {
  constexpr size_t top = kByteArrayMax + 1;
  if (size >= top / factor) return top;
  const size_t product = size * factor;
  return extra >= top - product ? top : product + extra;
}

// The caller's output record as a growing C-heap block: `used` bytes are result. Whatever capacity the
// caller hands in, codecs are only ever given room up to one byte past the bound: a decoder that fills
// that last byte shows that more output follows, and advance() then fails with COMPRESSION_TOO_LARGE.
// So the result never passes the bound, and no size here can wrap (the limit is at most 2^31). The record
// is updated on every growth, so it always describes a valid block.
class Output {
public:
  Output(ByteArray &record, Bound bound);
  unsigned char *end() { return record_.pointer + used_; }
  size_t used() const { return used_; }
  size_t bound() const { return bound_; }
  // Room the codec may fill now: never past limit(), even when the caller's block is larger.
  size_t room() const { return std::min(capacity_, limit()) - used_; }
  // Grows so that room() >= bytes, or as far as the limit allows (then the codec finds out whether the
  // result fits). Throws only COMPRESSION_NO_MEMORY.
  void reserve(size_t bytes);
  // When room() is 0, grows geometrically (at least `hint`, within the limit). Always leaves room > 0.
  void ensureRoom(size_t hint);
  // Counts `bytes` the codec wrote at end(); past the bound: COMPRESSION_TOO_LARGE.
  void advance(size_t bytes);
  // Copies bytes in, growing as needed; past the bound: COMPRESSION_TOO_LARGE.
  void append(const unsigned char *bytes, size_t size);
  // The failure of a result that does not fit, and the bound in words with its size.
  Failure tooLarge() const;
  std::string boundText() const;
  void finish() { record_.size = static_cast<int32_t>(used_); }

private:
  size_t limit() const { return bound_ + 1; }
  void grow(size_t capacity);

  ByteArray &record_;
  size_t capacity_;
  size_t used_ = 0;
  size_t bound_;
  const char *boundName_;
};

// One function per family. Inputs are never empty.
void compressZstd(const unsigned char *in, size_t size, const Choice &choice, Output &out);
void compressDeflate(const unsigned char *in, size_t size, int level, bool gzip, Output &out);
void compressLz4(const unsigned char *in, size_t size, int level, Output &out);
void compressXz(const unsigned char *in, size_t size, int level, Output &out);
void compressBzip2(const unsigned char *in, size_t size, int level, Output &out);

void decompressZstd(const unsigned char *in, size_t size, Output &out);
void decompressDeflate(const unsigned char *in, size_t size, bool gzip, Output &out);
void decompressLz4(const unsigned char *in, size_t size, Output &out);
void decompressXz(const unsigned char *in, size_t size, Output &out);
void decompressBzip2(const unsigned char *in, size_t size, Output &out);
void decompressZip(const unsigned char *in, size_t size, Output &out);
// Inflates one stream (raw when `window` is negative) from `in` into `out`; returns the input bytes it
// took. Failures name `format`.
size_t inflateStream(int window, const unsigned char *in, size_t size, Output &out, const char *format);

// Recognises the format by its magic bytes (zlib by its header check); throws on none.
Codec detectFormat(const unsigned char *in, size_t size);
// The same without the reason: none for bytes of no known format (asked of every message, most of them
// plain: no exception for the common case).
std::optional<Codec> recogniseFormat(const unsigned char *in, size_t size);

} // namespace compression
