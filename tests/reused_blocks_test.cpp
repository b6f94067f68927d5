// A thread's kept large blocks: a large block given back serves the next large message, a small one or
// one far larger than its message needed is freed, and no more than a few are kept.
#include <gtest/gtest.h>

#include <cstring>

#include "reused_blocks.hpp"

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

} // namespace
