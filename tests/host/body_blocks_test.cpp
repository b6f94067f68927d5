// The blocks a consumer reads bodies into: a large body settled on another thread gives its block back
// for the next delivery, small ones are not kept, and an idle link frees what it keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "queues/body_blocks.hpp"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(BodyBlocks, ABodySettledOnAnotherThreadServesTheNextDelivery) {
  auto blocks = std::make_shared<flowhost::BodyBlocks>();
  void *first = blocks->take(8 * kMiB);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, 8 * kMiB);
  std::shared_ptr<const void> owner = blocks->owner(first, 8 * kMiB);
  std::thread settling([held = std::move(owner)]() mutable { held.reset(); });
  settling.join();
  EXPECT_GE(blocks->keptBytes(), 8 * kMiB);
  EXPECT_EQ(blocks->take(7 * kMiB), first);

  // Held beyond the blocks' owner: the last holder still gives it back safely.
  std::shared_ptr<const void> late = blocks->owner(first, 7 * kMiB);
  blocks.reset();
  late.reset();
}

TEST(BodyBlocks, SmallBodiesAreNotKeptAndAnIdleLinkFreesWhatItKeeps) {
  auto blocks = std::make_shared<flowhost::BodyBlocks>();
  void *small = blocks->take(1000);
  ASSERT_NE(small, nullptr);
  blocks->owner(small, 1000).reset();
  EXPECT_EQ(blocks->keptBytes(), 0u);

  void *one = blocks->take(6 * kMiB);
  void *two = blocks->take(6 * kMiB);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  blocks->owner(one, 6 * kMiB).reset();
  blocks->owner(two, 6 * kMiB).reset();
  EXPECT_GE(blocks->keptBytes(), 12 * kMiB);
  blocks->releaseKept();
  EXPECT_EQ(blocks->keptBytes(), 0u);
}

} // namespace
