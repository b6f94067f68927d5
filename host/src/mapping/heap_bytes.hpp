// A payload on its way into a message or out of one without copies: bytes read into a C-heap block that
// the message's byte array takes over (or bytes that stay where they are, lent to it), and a byte array
// held where the message keeps it.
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
  // Bytes that stay where they are (a mapped file): `keeper` keeps them there until the last message
  // that refers to them is gone. They are read only.
  static HeapBytes lent(std::string_view bytes, std::shared_ptr<const void> keeper) {
    HeapBytes made;
    made.lent_ = bytes;
    made.keeper_ = std::move(keeper);
    made.size_ = bytes.size();
    return made;
  }
  unsigned char *data() { return block_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const {
    return keeper_ ? lent_ : std::string_view{reinterpret_cast<const char *>(block_.get()), size_};
  }
  // The element's byte array takes the bytes over (size() at most CCI_BYTE_ARRAY_MAX); false when there is
  // no memory for it. Empty afterwards either way.
  bool handTo(CciElement *element) {
    const auto size = static_cast<int32_t>(size_);
    size_ = capacity_ = 0;
    if (!keeper_) return cbhAdoptByteArray(element, block_.release(), size) == CCI_SUCCESS;
    auto *keeper = new (std::nothrow) std::shared_ptr<const void>(std::move(keeper_));
    keeper_.reset();
    if (keeper == nullptr) return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(lent_.data());
    return cbhLendByteArray(element, bytes, size, [](void *held) { delete static_cast<std::shared_ptr<const void> *>(held); },
                            keeper) == CCI_SUCCESS;
  }
  // Room for `capacity` bytes in all, the first size() kept; throws std::bad_alloc.
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // The first block may be one a message of this thread gave back (advised already); it is grown in
    // place after that.
    const bool growing = static_cast<bool>(block_);
    void *grown = growing ? std::realloc(block_.get(), capacity) : cbhByteArrayBlock(capacity);
    if (grown == nullptr) throw std::bad_alloc();
    static_cast<void>(block_.release());
    block_.reset(static_cast<unsigned char *>(grown));
    capacity_ = capacity;
    if (growing) kiv::preferHugePages(grown, capacity);
  }
  // Counts the first `size` bytes (at most capacity()) as written.
  void setSize(size_t size) { size_ = size < capacity_ ? size : capacity_; }

private:
  struct Free {
    void operator()(unsigned char *p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> block_;
  std::string_view lent_;
  std::shared_ptr<const void> keeper_; // set for lent bytes
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A message's byte array held where the broker keeps it, alive after the message is gone; one owner, moved
// with what publishes it.
class HeldBytes {
public:
  HeldBytes() = default;
  explicit HeldBytes(CciElement *element) {
    const unsigned char *bytes = nullptr;
    int32_t size = 0;
    CbhHeldBytes *held = cbhHoldByteArray(element, &bytes, &size);
    if (held == nullptr) return;
    held_.reset(held);
    view_ = {reinterpret_cast<const char *>(bytes), static_cast<size_t>(size)};
  }
  explicit operator bool() const { return static_cast<bool>(held_); }
  std::string_view view() const { return view_; }

private:
  struct Release {
    void operator()(CbhHeldBytes *held) const { cbhReleaseByteArray(held); }
  };
  std::unique_ptr<CbhHeldBytes, Release> held_; // one owner: moved with the message that publishes it
  std::string_view view_;
};

} // namespace flowhost
