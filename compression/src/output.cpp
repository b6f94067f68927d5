// The growing output block, the one place where output sizes are computed, and the decompression bound.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec.hpp"
#include "large_blocks.hpp"

namespace compression {

Output::Output(ByteArray &record, Bound bound)
    : record_(record), capacity_(record.size > 0 && record.pointer != nullptr ? static_cast<size_t>(record.size) : 0),
      bound_(std::min(bound.bytes, kByteArrayMax)), boundName_(bound.name) {
  record_.size = 0;
}

void Output::grow(size_t capacity) {
  // Nothing written yet: a fresh block spares realloc copying the caller's unused bytes.
  void *grown = used_ == 0 ? std::malloc(capacity) : std::realloc(record_.pointer, capacity);
  if (grown != nullptr && used_ == 0) std::free(record_.pointer);
  if (grown == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "out of memory for " + std::to_string(capacity) + " output bytes");
  record_.pointer = static_cast<unsigned char *>(grown);
  capacity_ = capacity;
  kiv::preferHugePages(grown, capacity);
}

void Output::reserve(size_t bytes) {
  const size_t wanted = std::min(bytes, limit() - used_); // used_ <= bound_ < limit(): no wrap
  if (room() >= wanted) return;
  grow(used_ + wanted);
}

void Output::ensureRoom(size_t hint) {
  if (room() > 0) return;
  // Geometric growth from what is there, at least the hint, never past the limit. capacity_ < limit() here,
  // and limit() <= 2^31, so neither sum wraps even where size_t has 32 bits.
  const size_t headroom = limit() - used_;
  const size_t step = std::max({std::min(hint, headroom), capacity_ / 2, size_t{4096}});
  grow(used_ + std::min(step, headroom));
}

void Output::advance(size_t bytes) {
  if (bytes > room()) throw Failure(COMPRESSION_CODEC_ERROR, "the codec reported more output than it was given room for");
  used_ += bytes;
  if (used_ > bound_) throw tooLarge();
}

void Output::append(const unsigned char *bytes, size_t size) {
  if (room() < size) reserve(std::max(size, capacity_ / 2)); // geometric: many appends copy little
  if (room() < size) reserve(size);
  if (size > room()) throw tooLarge();
  std::memcpy(end(), bytes, size);
  used_ += size;
  if (used_ > bound_) throw tooLarge();
}

std::string Output::boundText() const { return std::string(boundName_) + " of " + std::to_string(bound_) + " bytes"; }

Failure Output::tooLarge() const { return Failure(COMPRESSION_TOO_LARGE, "the result would exceed " + boundText()); }

namespace {

constexpr const char *kBoundVariable = "COMPRESSION_MAX_OUTPUT";

// A decimal number of bytes from 1 to kByteArrayMax, nothing else: no sign, no blanks, no suffix.
bool parseBytes(const char *text, size_t &bytes) {
  if (*text == 0) return false;
  unsigned long long value = 0;
  for (const char *p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > kByteArrayMax) return false;
  }
  if (value == 0) return false;
  bytes = static_cast<size_t>(value);
  return true;
}

} // namespace

Bound decompressionBound() { return decompressionBound(std::getenv(kBoundVariable)); }

Bound decompressionBound(const char *text) {
  if (text == nullptr) return Bound{size_t{1} << 30, "the output bound (COMPRESSION_MAX_OUTPUT)"};
  size_t bytes = 0;
  if (!parseBytes(text, bytes))
    throw Failure(COMPRESSION_BAD_CONFIGURATION, std::string(kBoundVariable) + "=\"" + text +
                                                     "\" is not a number of bytes from 1 to " +
                                                     std::to_string(kByteArrayMax) + "; nothing is decompressed");
  return Bound{bytes, "the output bound (COMPRESSION_MAX_OUTPUT)"};
}

} // namespace compression
