// Large C-heap blocks kept by the thread that gave them back, for its next message of a like size. A fresh
// block of many MiB costs a page fault and a zeroed page for every page it touches; for a service that
// sees many large messages that is most of its system time, and it competes with everything else on the
// machine. A kept block is already in place. Blocks stay plain C-heap blocks: whoever holds one may
// realloc or free it like any other. Each library that includes this keeps its own blocks. What is kept
// the kernel may take back when it needs the memory (lendToKernel), so an idle thread holds none of it
// against the machine.
#pragma once

#include <cstddef>
#include <cstdlib>

#if defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

#include "large_blocks.hpp"
#include "thread_object.hpp"

// A program that hosts these libraries may define this to tell whether the calling thread should keep
// the blocks given back to it (non-zero) or free them at once (zero: it is evaluating a message after
// which no other will come). A block kept then would only hold pages from what the program does next,
// such as writing the message's output through the page cache, which must then fault in fresh pages
// instead of reusing these. Without a definition (a broker that has none), blocks are kept.
#if defined(__ELF__)
extern "C" int kivKeepGivenBlocks(void) __attribute__((weak));
#endif

namespace kiv {

inline bool keepGivenBlocks() noexcept {
#if defined(__ELF__)
  return kivKeepGivenBlocks == nullptr || kivKeepGivenBlocks() != 0;
#else
  return true;
#endif
}

// Smaller blocks come back from malloc's own free lists without new pages.
constexpr size_t kReusedBlockMinimum = size_t{4} << 20;
// Enough for one message's blocks on their way through a library (read, copy, result).
constexpr int kReusedBlocksKept = 3;
// A block this large is not kept for a message that used under a quarter of it: a thread that saw one
// huge message does not hold its memory through a run of small ones.
constexpr size_t kOversizedBlock = size_t{64} << 20;

// The bytes a C-heap block can hold; 0 where the C library cannot tell (then nothing is kept).
inline size_t blockCapacity(void *block) noexcept {
#if defined(__GLIBC__)
  return ::malloc_usable_size(block);
#elif defined(_WIN32)
  return ::_msize(block);
#else
  (void)block;
  return 0;
#endif
}

// A C-heap block for `size` bytes (size > 0), faulted in as huge pages where it is large; null when
// there is no memory.
inline void *freshBlock(size_t size) noexcept {
  void *block = std::malloc(size);
  preferHugePages(block, size);
  return block;
}

class ReusedBlocks {
public:
  ReusedBlocks() = default;
  ReusedBlocks(const ReusedBlocks &) = delete;
  ReusedBlocks &operator=(const ReusedBlocks &) = delete;
  ~ReusedBlocks() {
    for (int i = 0; i < count_; ++i) std::free(kept_[i].block);
  }

  // A C-heap block with room for `size` bytes (size > 0): the smallest kept one that holds it, else the
  // largest kept one grown (its pages stay; only what the message writes beyond them is new), else a
  // fresh one. Null when there is no memory.
  void *take(size_t size) noexcept {
    if (size >= kReusedBlockMinimum && count_ > 0) {
      int fitting = -1;
      int largest = 0;
      for (int i = 0; i < count_; ++i) {
        if (kept_[i].capacity >= size && (fitting < 0 || kept_[i].capacity < kept_[fitting].capacity)) fitting = i;
        if (kept_[i].capacity > kept_[largest].capacity) largest = i;
      }
      if (fitting >= 0) return remove(fitting);
      if (void *grown = std::realloc(kept_[largest].block, size)) {
        kept_[largest].block = grown;
        remove(largest);
        preferHugePages(grown, size);
        return grown;
      }
    }
    return freshBlock(size);
  }

  // Takes a block back from a message that used `used` bytes of it: kept if large, otherwise freed. When
  // all places are taken, the block given back longest ago is freed. A large block given back while the
  // host says no message follows (keepGivenBlocks) is freed with every block kept before it.
  void give(void *block, size_t used) noexcept {
    if (block == nullptr) return;
    const size_t capacity = blockCapacity(block);
    if (capacity < kReusedBlockMinimum || (capacity >= kOversizedBlock && used < capacity / 4)) {
      std::free(block);
      return;
    }
    if (!keepGivenBlocks()) {
      clear();
      std::free(block);
      return;
    }
    if (count_ == kReusedBlocksKept) std::free(remove(0));
    lendToKernel(block, capacity);
    kept_[count_++] = {block, capacity};
  }

  // Frees every kept block.
  void clear() noexcept {
    while (count_ > 0) std::free(remove(count_ - 1));
  }

  size_t keptBytes() const noexcept {
    size_t bytes = 0;
    for (int i = 0; i < count_; ++i) bytes += kept_[i].capacity;
    return bytes;
  }

private:
  struct Kept {
    void *block;
    size_t capacity;
  };
  void *remove(int i) noexcept {
    void *block = kept_[i].block;
    for (int j = i + 1; j < count_; ++j) kept_[j - 1] = kept_[j];
    --count_;
    return block;
  }
  Kept kept_[kReusedBlocksKept]{};
  int count_ = 0;
};

// The calling thread's blocks; a thread that is ending takes fresh blocks and frees what it gives back.
inline void *takeBlock(size_t size) noexcept {
  ReusedBlocks *blocks = threadObject<ReusedBlocks>();
  return blocks != nullptr ? blocks->take(size) : freshBlock(size);
}

inline void giveBlock(void *block, size_t used) noexcept {
  ReusedBlocks *blocks = threadObject<ReusedBlocks>();
  if (blocks != nullptr) blocks->give(block, used);
  else std::free(block);
}

} // namespace kiv
