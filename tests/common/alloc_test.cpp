#include "common/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "support/tarn_runner.h"

namespace tarn {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether the system marks a block advised huge pages; where it does not, there is no advice to
// check.
bool takesHugePageAdvice() {
  const ZeroedArray<std::uint8_t> probe = allocZeroed<std::uint8_t>(4 * kMiB);
  advisePages(probe, Pages::huge);
  return testing::mappingFlags(probe.get()).find(" hg ") != std::string::npos;
}

TEST(LargeBlocks, TakeThePagesTheirOwnerAsksForWhateverTheyHeldBefore) {
  if (!takesHugePageAdvice()) GTEST_SKIP() << "the system takes no huge-page advice";
  const std::size_t bytes = 6 * kMiB;
  ZeroedArray<std::uint8_t> a = allocZeroed<std::uint8_t>(bytes);
  ZeroedArray<std::uint8_t> b = allocZeroed<std::uint8_t>(bytes);
  advisePages(a, Pages::huge);
  advisePages(b, Pages::small);
  EXPECT_NE(testing::mappingFlags(a.get()).find(" hg "), std::string::npos);
  EXPECT_EQ(testing::mappingFlags(b.get()).find(" hg "), std::string::npos);
  EXPECT_NE(testing::mappingFlags(b.get()).find(" nh "), std::string::npos);
  // Released and taken again, for an owner that wants small pages.
  a.reset();
  a = allocZeroed<std::uint8_t>(bytes);
  advisePages(a, Pages::small);
  EXPECT_EQ(testing::mappingFlags(a.get()).find(" hg "), std::string::npos);
  // Blocks under 1 MiB come from calloc and are left alone, and so are the blocks around them.
  const ZeroedArray<std::uint8_t> little = allocZeroed<std::uint8_t>(kMiB / 2);
  const std::string before = testing::mappingFlags(little.get());
  advisePages(little, Pages::huge);
  EXPECT_EQ(testing::mappingFlags(little.get()), before);
}

// Threads that hold more large blocks at once than the allocator lists for reuse, as several
// models would, each taking, using and giving back its own: every block is theirs alone, reads as
// zero when taken, and keeps what they wrote until they give it back.
TEST(LargeBlocks, StayApartOnThreadsBeyondTheListedOnes) {
  constexpr int kThreads = 8;
  constexpr int kBlocksEach = 10;  // 80 blocks at once
  constexpr int kRounds = 4;
  constexpr std::size_t kStride = 64 << 10;
  std::vector<int> faults(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &faults] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<ZeroedArray<std::uint8_t>> blocks;
        for (int k = 0; k < kBlocksEach; ++k) {
          // Sizes that recur across the threads, so that blocks pass from one to another.
          const std::size_t bytes = static_cast<std::size_t>(1 + (k + round) % 3) * kMiB;
          blocks.push_back(allocZeroed<std::uint8_t>(bytes));
          std::uint8_t* const p = blocks.back().get();
          for (std::size_t at = 0; at < bytes; at += kStride) faults[t] += p[at] != 0;
          faults[t] += p[bytes - 1] != 0;
          const auto mark = static_cast<std::uint8_t>(1 + t * kBlocksEach + k);
          for (std::size_t at = 0; at < bytes; at += kStride) p[at] = mark;
          p[bytes - 1] = mark;
        }
        for (int k = 0; k < kBlocksEach; ++k) {
          const std::uint8_t* const p = blocks[static_cast<std::size_t>(k)].get();
          const std::size_t bytes = blocks[static_cast<std::size_t>(k)].get_deleter().bytes;
          const auto mark = static_cast<std::uint8_t>(1 + t * kBlocksEach + k);
          for (std::size_t at = 0; at < bytes; at += kStride) faults[t] += p[at] != mark;
          faults[t] += p[bytes - 1] != mark;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tarn
