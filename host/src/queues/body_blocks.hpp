// The blocks a link reads delivery bodies into, kept between messages: the reader takes one for each
// body and whichever thread settles the delivery gives it back. A large body then lands in pages already
// in place rather than in fresh ones, which the kernel faults in and zeroes one by one (most of the system
// time a large message costs). What is kept is freed when the link has been idle a while.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "reused_blocks.hpp"

namespace flowhost {

class BodyBlocks : public std::enable_shared_from_this<BodyBlocks> {
public:
  // A block for `size` bytes (size > 0); null when there is no memory.
  void *take(size_t size) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.take(size);
  }
  // Owns `block`, `size` bytes of which are a body, and gives it back when the last holder lets go (also
  // when this throws).
  std::shared_ptr<const void> owner(void *block, size_t size) {
    return std::shared_ptr<const void>(block, [home = shared_from_this(), size](const void *p) {
      home->give(const_cast<void *>(p), size);
    });
  }
  void releaseKept() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.clear();
  }
  size_t keptBytes() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_.keptBytes();
  }

private:
  void give(void *block, size_t used) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.give(block, used);
  }
  std::mutex mutex_;
  kiv::ReusedBlocks kept_;
};

} // namespace flowhost
