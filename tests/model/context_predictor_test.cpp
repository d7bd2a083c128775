#include "model/context_predictor.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/tarn_runner.h"

namespace tarn {
namespace {

// Models whose large tables are all mapped from the system, small enough to make many at once.
constexpr ModelSizes kMappedSizes = ModelSizes::small(1 << 23);

void feed(ContextPredictor& model, const std::string& bytes) {
  for (const unsigned char c : bytes) {
    for (int n = 7; n >= 0; --n) model.update((c >> n) & 1);
  }
}

TEST(ContextPredictor, StartsAtOneHalf) {
  ContextPredictor model;
  EXPECT_EQ(model.probability(), 2048);
  EXPECT_EQ(model.order1State(0), 0);
}

TEST(ContextPredictor, FirstUpdateStepsTheSharedStartByteOncePerSlot) {
  // All six slots designate byte 0 of the order-1 table before the first update.
  ContextPredictor zero;
  zero.update(0);
  EXPECT_EQ(zero.order1State(0), 41);
  ContextPredictor one;
  one.update(1);
  EXPECT_EQ(one.order1State(0), 52);
}

TEST(ContextPredictor, WordContextFoldsCaseAndEndsAtNonLetters) {
  const auto wordHashAfter = [](const std::string& text) {
    ContextPredictor model;
    feed(model, text);
    return model.wordHash();
  };
  EXPECT_NE(wordHashAfter("word"), 0u);
  EXPECT_EQ(wordHashAfter("WoRd"), wordHashAfter("word"));
  EXPECT_EQ(wordHashAfter("x word"), wordHashAfter("word"));
  for (const std::string end : {"word1", "word ", "word\xC8", "word["}) {
    EXPECT_EQ(wordHashAfter(end), 0u) << end;
  }
}

TEST(ContextPredictor, FreshModelsAgreeOnEveryBit) {
  const std::string data = testing::textLike(20000, 7) + testing::randomBytes(3000, 8);
  ContextPredictor a;
  ContextPredictor b;
  for (const unsigned char c : data) {
    for (int n = 7; n >= 0; --n) {
      const int bit = (c >> n) & 1;
      a.update(bit);
      b.update(bit);
      ASSERT_EQ(a.probability(), b.probability());
      ASSERT_GE(a.probability(), 0);
      ASSERT_LE(a.probability(), 4095);
    }
  }
}

TEST(ContextPredictor, LearnsRepeatedText) {
  // Not a ratio test: just that the second copy of a text is predicted far better than chance.
  const std::string text = testing::textLike(4000, 3);
  ContextPredictor model;
  feed(model, text);
  int confident = 0;
  for (const unsigned char c : text) {
    for (int n = 7; n >= 0; --n) {
      const int bit = (c >> n) & 1;
      const int p = model.probability();
      confident += bit ? p > 3900 : p < 196;
      model.update(bit);
    }
  }
  EXPECT_GT(confident, static_cast<int>(text.size()) * 8 * 9 / 10);
}

// Feeds `bytes` to `model`, adding each probability it gives, weighted by its place, to `sum`.
void feedSum(ContextPredictor& model, const std::string& bytes, std::uint64_t& sum) {
  for (const unsigned char c : bytes) {
    for (int n = 7; n >= 0; --n) {
      sum = sum * 31 + static_cast<std::uint64_t>(model.probability());
      model.update((c >> n) & 1);
    }
  }
}

std::string historyFlags(ContextPredictor& model) {
  return testing::mappingFlags(model.slots().historyTable().data());
}

bool onHugePages(const std::string& flags) { return flags.find(" hg ") != std::string::npos; }

// What a run knows of its size before its model exists decides the pages the model starts on.
TEST(LazyModel, StartsOnHugePagesForARunKnownToCodeEnough) {
  constexpr std::int64_t kEnough = ContextPredictor::kHugePagesAfter;
  struct Case {
    std::vector<std::int64_t> expected;  // what the run says, in turn
    bool huge;
  };
  const std::vector<Case> kCases = {
      {{}, false},
      {{kEnough - 1}, false},
      {{-1}, false},  // a size not known
      {{kEnough}, true},
      {{-1, kEnough, 1}, true},
      // Each says all it knows: the most of them counts, not their sum.
      {{kEnough / 2, kEnough / 2 + 1}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected.size());
    LazyModel model(kMappedSizes);
    for (const std::int64_t bytes : c.expected) model.expectBytes(bytes);
    EXPECT_EQ(model.get().onHugePages(), c.huge);
    // Once the model exists, what is still to come counts with what it has coded.
    model.get().countBytes(kEnough / 2);
    model.expectBytes(kEnough / 2);
    EXPECT_TRUE(model.get().onHugePages());
  }
}

// Several models at once, each made, used and dropped on a thread of its own, as independent
// parts of one job would be: each predicts every bit as a model alone does, whether its tables
// start on huge pages, move to them midway or stay on small ones.
TEST(ModelsOnThreads, PredictAsAModelAlone) {
  const std::string data = testing::textLike(2000, 11) + testing::randomBytes(500, 12);
  const std::size_t half = data.size() / 2;
  std::uint64_t expected = 0;
  ContextPredictor alone(kMappedSizes);
  feedSum(alone, data, expected);

  constexpr int kThreads = 6;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::uint64_t>> sums(kThreads, std::vector<std::uint64_t>(kRounds));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int pages = (t + round) % 3;  // huge from the start, huge midway, small
        ContextPredictor model(kMappedSizes, pages == 0 ? ContextPredictor::kHugePagesAfter : 0);
        std::uint64_t& sum = sums[static_cast<std::size_t>(t)][static_cast<std::size_t>(round)];
        feedSum(model, data.substr(0, half), sum);
        if (pages == 1) model.expectBytes(ContextPredictor::kHugePagesAfter);
        feedSum(model, data.substr(half), sum);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(sums[static_cast<std::size_t>(t)][static_cast<std::size_t>(round)], expected)
          << "thread " << t << ", round " << round;
    }
  }
}

// While several models live on threads of their own, the one that takes huge pages moves its own
// tables alone; a model that later takes over its tables starts on small pages again.
TEST(ModelsOnThreads, HugePagesMoveOnlyTheTablesOfTheModelThatAsks) {
  // A system that tells nothing of its pages (no /proc/self/smaps: Windows) has nothing to check.
  {
    ContextPredictor probe(kMappedSizes, ContextPredictor::kHugePagesAfter);
    if (historyFlags(probe).empty()) GTEST_SKIP() << "the system tells nothing of its pages";
  }
  constexpr int kThreads = 4;
  std::barrier sync(kThreads);
  std::vector<std::string> flags(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ContextPredictor model(kMappedSizes);
      feed(model, testing::textLike(1000, static_cast<std::uint32_t>(t)));
      sync.arrive_and_wait();
      if (t == 0) model.expectBytes(ContextPredictor::kHugePagesAfter);
      sync.arrive_and_wait();
      flags[static_cast<std::size_t>(t)] = historyFlags(model);
      sync.arrive_and_wait();  // every model lives until all are looked at
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (!onHugePages(flags[0])) GTEST_SKIP() << "the system takes no huge-page advice";
  for (int t = 1; t < kThreads; ++t) EXPECT_FALSE(onHugePages(flags[t])) << flags[t];

  // The tables of the four, recycled: one model on huge pages, then one for a small job.
  {
    ContextPredictor large(kMappedSizes, ContextPredictor::kHugePagesAfter);
    EXPECT_TRUE(onHugePages(historyFlags(large)));
  }
  ContextPredictor small(kMappedSizes);
  EXPECT_FALSE(onHugePages(historyFlags(small)));
}

}  // namespace
}  // namespace tarn
