// A thread's kept large blocks: a large block given back serves the next large message, a small one or
// one far larger than its message needed is freed, and no more than a few are kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "reused_blocks.hpp"

// What the host of this test answers when asked whether to keep given blocks (a program may define it).
static bool hostKeepsBlocks = true;
extern "C" int kivKeepGivenBlocks(void) { return hostKeepsBlocks ? 1 : 0; }

namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(ReusedBlocks, ALargeBlockGivenBackServesTheNextLargeMessage) {
  kiv::ReusedBlocks blocks;
  void *first = blocks.take(8 * kMiB);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, 8 * kMiB);
  blocks.give(first, 8 * kMiB);
  EXPECT_GE(blocks.keptBytes(), 8 * kMiB);
  EXPECT_EQ(blocks.take(6 * kMiB), first) << "the kept block holds it";
  EXPECT_EQ(blocks.keptBytes(), 0u);
  blocks.give(first, 6 * kMiB);

  // None holds a larger message: the largest kept one grows, and is no longer kept.
  void *grown = blocks.take(12 * kMiB);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(blocks.keptBytes(), 0u);
  std::memset(grown, 2, 12 * kMiB);
  blocks.give(grown, 12 * kMiB);
}

TEST(ReusedBlocks, WhatIsKeptIsBounded) {
  struct Case {
    size_t size;
    size_t used;
    bool kept;
  };
  const Case cases[] = {
      {kMiB, kMiB, false},                  // small: malloc's own lists have it
      {128 * kMiB, kMiB, false},            // huge for what its message needed
      {128 * kMiB, 64 * kMiB, true},        // huge, and half of it used
      {kiv::kReusedBlockMinimum, 1, true},  // large, below the huge bound
  };
  for (const Case &c : cases) {
    kiv::ReusedBlocks blocks;
    void *block = blocks.take(c.size);
    ASSERT_NE(block, nullptr);
    blocks.give(block, c.used);
    EXPECT_EQ(blocks.keptBytes() > 0, c.kept) << c.size << " bytes, " << c.used << " used";
  }

  kiv::ReusedBlocks blocks;
  void *given[kiv::kReusedBlocksKept + 1];
  for (void *&block : given) block = blocks.take(5 * kMiB);
  for (void *block : given) blocks.give(block, 5 * kMiB);
  EXPECT_LT(blocks.keptBytes(), (kiv::kReusedBlocksKept + 1) * 5 * kMiB) << "the block given back first was freed";
  EXPECT_GE(blocks.keptBytes(), kiv::kReusedBlocksKept * 5 * kMiB);
}

#if defined(__ELF__)
TEST(ReusedBlocks, WhileTheHostSaysNoMessageFollowsABlockGivenBackIsFreedWithThoseKeptBefore) {
  kiv::ReusedBlocks blocks;
  void *first = blocks.take(8 * kMiB);
  void *second = blocks.take(8 * kMiB);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  blocks.give(first, 8 * kMiB);
  ASSERT_GE(blocks.keptBytes(), 8 * kMiB);
  hostKeepsBlocks = false;
  blocks.give(second, 8 * kMiB);
  EXPECT_EQ(blocks.keptBytes(), 0u) << "nothing held while the output is written";
  void *small = blocks.take(kMiB); // a small block is freed either way, without asking
  blocks.give(small, kMiB);
  hostKeepsBlocks = true;
  void *third = blocks.take(8 * kMiB);
  ASSERT_NE(third, nullptr);
  blocks.give(third, 8 * kMiB);
  EXPECT_GE(blocks.keptBytes(), 8 * kMiB) << "kept again once messages follow";
}
#endif

#if defined(__linux__)
// KiB of the mapping holding `address` that the kernel may take back (smaps' LazyFree).
long lazyFreeKiB(const void *address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
      continue;
    }
    if (inside && line.rfind("LazyFree:", 0) == 0) return std::stol(line.substr(9));
  }
  return -1;
}

TEST(ReusedBlocks, AKeptBlockIsTheKernelsToTakeWhenItNeedsMemoryAndStaysUsable) {
  kiv::ReusedBlocks blocks;
  const size_t size = 16 * kMiB;
  auto *block = static_cast<unsigned char *>(blocks.take(size));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, size);
  blocks.give(block, size);
  EXPECT_GE(lazyFreeKiB(block), static_cast<long>(8 * kMiB / 1024)) << "its whole huge pages, at least";
  auto *again = static_cast<unsigned char *>(blocks.take(size));
  ASSERT_EQ(again, block);
  std::memset(again, 2, size);
  EXPECT_EQ(again[0] + again[size / 2] + again[size - 1], 6);
  blocks.give(again, size);
}
#endif

} // namespace
