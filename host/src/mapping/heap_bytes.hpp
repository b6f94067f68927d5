// A payload on its way into a message or out of one without copies: bytes read into a C-heap block that
// the message's byte array takes over, and a byte array held where the message keeps it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "imbdfplg_host.h"
#include "large_blocks.hpp"

namespace flowhost {

// The most bytes a byte array, and so one message's payload, may hold.
constexpr size_t kByteArrayLimit = CCI_BYTE_ARRAY_MAX;

// A growing C-heap block: grown without filling it (what is read overwrites it), handed over whole.
class HeapBytes {
public:
  HeapBytes() = default;
  static HeapBytes copyOf(std::string_view bytes) {
    HeapBytes made;
    made.reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(made.data(), bytes.data(), bytes.size());
    made.size_ = bytes.size();
    return made;
  }
  unsigned char *data() { return block_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {reinterpret_cast<const char *>(block_.get()), size_}; }
  // Room for `capacity` bytes in all, the first size() kept; throws std::bad_alloc.
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    void *grown = std::realloc(block_.get(), capacity);
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(block_.release());
    block_.reset(static_cast<unsigned char *>(grown));
    capacity_ = capacity;
    kiv::preferHugePages(grown, capacity);
  }
  // Counts the first `size` bytes (at most capacity()) as written.
  void setSize(size_t size) { size_ = size < capacity_ ? size : capacity_; }
  // The block, now the caller's to free (null when nothing was ever reserved).
  unsigned char *release() {
    size_ = capacity_ = 0;
    return block_.release();
  }

private:
  struct Free {
    void operator()(unsigned char *p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> block_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A message's byte array held where the broker keeps it, alive after the message is gone (copies share
// the one hold).
class HeldBytes {
public:
  HeldBytes() = default;
  explicit HeldBytes(CciElement *element) {
    const unsigned char *bytes = nullptr;
    int32_t size = 0;
    CbhHeldBytes *held = cbhHoldByteArray(element, &bytes, &size);
    if (held == nullptr) return;
    held_ = std::shared_ptr<CbhHeldBytes>(held, cbhReleaseByteArray); // throws only after releasing it
    if (held_) view_ = {reinterpret_cast<const char *>(bytes), static_cast<size_t>(size)};
  }
  explicit operator bool() const { return static_cast<bool>(held_); }
  std::string_view view() const { return view_; }

private:
  std::shared_ptr<const CbhHeldBytes> held_;
  std::string_view view_;
};

} // namespace flowhost
