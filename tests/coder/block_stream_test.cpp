#include "coder/block_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/memory_stream.h"
#include "support/tarn_runner.h"

namespace tarn {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;

// Compresses each file in turn with one model of `sizes`, as the create command does; returns the
// blocks of each file, and the progress lines in `progress` if it is given.
std::vector<std::string> compressAll(const std::vector<std::string>& files,
                                     std::string* progress = nullptr,
                                     const ModelSizes& sizes = {}) {
  LazyModel model(sizes);
  testing::ProgressLines lines;
  Compressor compressor(model, 1, &lines.session());
  std::vector<std::string> archives;
  for (const std::string& file : files) {
    MemoryReader input(file);
    MemoryWriter archive;
    EXPECT_TRUE(compressFile(input.reader(), archive.writer(), compressor));
    archives.push_back(archive.contents());
  }
  if (progress != nullptr) *progress = lines.lines();
  return archives;
}

// Decodes every block of `blocks` with `model`; the bytes, or nothing when `write` is false.
std::string decompressAll(const std::string& blocks, LazyModel& model, bool write = true) {
  MemoryReader archive(blocks);
  MemoryWriter output;
  Session session;
  while (archive.reader().get() == 0) {
    EXPECT_EQ(archive.reader().get(), 'c');
    decompressBlock(archive.reader(), write ? &output.writer() : nullptr, model, session);
  }
  EXPECT_EQ(archive.reader().position(), static_cast<std::int64_t>(blocks.size()));
  return output.contents();
}

TEST(BlockStream, EmptyInputGivesOneEmptyBlock) {
  LazyModel model;
  testing::ProgressLines progress;
  Compressor compressor(model, 1, &progress.session());
  MemoryReader input("");
  MemoryWriter archive;
  EXPECT_TRUE(compressFile(input.reader(), archive.writer(), compressor));
  EXPECT_EQ(progress.lines(), "           0 ->           14" + std::string(28, '\b'));
  EXPECT_EQ(archive.contents(), std::string("\x00"
                                            "c"
                                            "\x00\x00\x00\x00"
                                            "\x00\x00\x00\x04"
                                            "\x00\xFF\xFF\xFF",
                                            14));
}

TEST(BlockStream, RoundTripsWithTheModelCarriedAcrossFiles) {
  const std::vector<std::string> files = {
      testing::textLike(50000, 1),
      testing::randomBytes(300000, 2),  // several full blocks
      std::string(100000, '\0'),
      "",
      testing::textLike(50000, 1),  // a second copy, coded by the model the first left
      [] {
        std::string pattern;
        for (int i = 0; i < 20000; ++i) pattern += "\x01\x02\x03\xFE";
        return pattern;
      }(),
  };
  const std::vector<std::string> archives = compressAll(files);
  EXPECT_LT(archives[4].size(), archives[0].size() / 10);
  LazyModel model;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(decompressAll(archives[i], model), files[i]) << "file " << i;
  }
}

// Small models are what the fuzz targets run on: their tables fill and wrap within a few KiB, and
// a fresh one must still decode what another fresh one of the same sizes coded.
TEST(BlockStream, SmallModelsRoundTrip) {
  const std::string text = testing::textLike(20000, 6);
  // The text twice, the second copy far behind the start of every small match buffer.
  const std::vector<std::string> files = {text, testing::randomBytes(10000, 7), text};
  const std::vector<std::string> full = compressAll(files);
  const ModelSizes kSizes[] = {
      ModelSizes::small(1 << 10),
      {.historyTable = 1 << 11, .matchMemory = 1 << 9},  // the fuzz targets'
      ModelSizes::small(1 << 16),
  };
  for (const ModelSizes& sizes : kSizes) {
    SCOPED_TRACE(::testing::Message() << sizes.historyTable << " " << sizes.matchMemory);
    const std::vector<std::string> archives = compressAll(files, nullptr, sizes);
    // Other table sizes give other predictions, and so other blocks.
    EXPECT_NE(archives[0], full[0]);
    LazyModel model(sizes);
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(decompressAll(archives[i], model), files[i]) << "file " << i;
    }
  }
}

TEST(BlockStream, PipelineSplitsTheStagesInOrder) {
  for (int threads = 2; threads <= PredictorPipeline::kMaxThreads; ++threads) {
    SCOPED_TRACE(threads);
    const std::vector<std::vector<PredictorPipeline::Stage>> groups =
        PredictorPipeline::split(threads);
    EXPECT_EQ(groups.size(), static_cast<std::size_t>(threads - 1));
    int next = 0;
    for (const auto& group : groups) {
      EXPECT_FALSE(group.empty());
      for (const PredictorPipeline::Stage stage : group) EXPECT_EQ(static_cast<int>(stage), next++);
    }
    EXPECT_EQ(next, PredictorPipeline::kStages);
  }
}

TEST(BlockStream, DecodingWithoutAnOutputLeavesTheSameModel) {
  const std::vector<std::string> files = {testing::textLike(30000, 4), testing::textLike(30000, 5)};
  const std::vector<std::string> archives = compressAll(files);
  LazyModel writing;
  LazyModel dropping;
  EXPECT_EQ(decompressAll(archives[0], writing, true), files[0]);
  EXPECT_EQ(decompressAll(archives[0], dropping, false), "");
  EXPECT_EQ(writing.get().probability(), dropping.get().probability());
  EXPECT_EQ(decompressAll(archives[1], writing), files[1]);
  EXPECT_EQ(decompressAll(archives[1], dropping), files[1]);
}

// A budget, as the fuzz targets give: a block within it is decoded whole and debited; a block
// that declares more gives just the budget's worth of its own first bytes and ends the reading.
TEST(BlockStream, DecodingStopsWhereTheBudgetEnds) {
  const std::string file = testing::textLike(5000, 8);
  const std::string block = compressAll({file})[0];
  const struct {
    std::int64_t budget;
    bool whole;
    std::int64_t left;
    std::size_t decoded;
  } kCases[] = {{6000, true, 1000, 5000},
                {5000, true, 0, 5000},
                {4999, false, 0, 4999},
                {1, false, 0, 1},
                {0, false, 0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.budget);
    LazyModel model;
    MemoryReader archive(block);
    MemoryWriter output;
    ASSERT_EQ(archive.reader().get(), 0);
    ASSERT_EQ(archive.reader().get(), 'c');
    std::int64_t budget = c.budget;
    Session session;
    EXPECT_EQ(decompressBlock(archive.reader(), &output.writer(), model, session, &budget),
              c.whole);
    EXPECT_EQ(budget, c.left);
    EXPECT_EQ(output.contents(), file.substr(0, c.decoded));
    EXPECT_EQ(model.created(), c.decoded > 0);
  }
}

TEST(BlockStream, EmptyBlockNeedsNoModel) {
  LazyModel model;
  const std::string block(
      "\x00"
      "c"
      "\x00\x00\x00\x00"
      "\x00\x00\x00\x04"
      "\x00\xFF\xFF\xFF",
      14);
  EXPECT_EQ(decompressAll(block, model), "");
  EXPECT_FALSE(model.created());
}

}  // namespace
}  // namespace tarn
