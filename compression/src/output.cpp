// The growing output block and the decompression bound.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "codec.hpp"

namespace compression {

Output::Output(ByteArray &record, size_t bound)
    : record_(record), capacity_(record.size > 0 && record.pointer != nullptr ? static_cast<size_t>(record.size) : 0),
      bound_(std::min(bound, kByteArrayMax)) {
  record_.size = 0;
}

void Output::reserve(size_t bytes) {
  if (room() >= bytes) return;
  if (bytes > bound_ - used_)
    throw Failure(COMPRESSION_TOO_LARGE, "the result would exceed the output bound of " + std::to_string(bound_) + " bytes");
  size_t wanted = std::max({used_ + bytes, capacity_ + capacity_ / 2, size_t{4096}});
  wanted = std::min(wanted, bound_);
  void *grown = std::realloc(record_.pointer, wanted);
  if (grown == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "out of memory for " + std::to_string(wanted) + " output bytes");
  record_.pointer = static_cast<unsigned char *>(grown);
  capacity_ = wanted;
}

void Output::ensureRoom(size_t hint) {
  if (room() > 0) return;
  reserve(std::max(size_t{1}, std::min(hint, bound_ - used_))); // at the bound, asking for 1 byte fails
}

size_t decompressionBound() {
  constexpr size_t kDefault = size_t{1} << 30;
  const char *text = std::getenv("COMPRESSION_MAX_OUTPUT");
  if (text == nullptr || *text == 0) return kDefault;
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != 0 || value == 0) return kDefault;
  return static_cast<size_t>(std::min<unsigned long long>(value, kByteArrayMax));
}

} // namespace compression
