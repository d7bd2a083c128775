// The create command's entries through one pipeline run: whatever comes between the compressed
// files, the archive and standard output are those of the serial path, for every width.
#include "archive/add.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/format2/add_segments.h"
#include "archive/format2/read_segments.h"
#include "common/block_format.h"
#include "common/failure.h"
#include "support/memory_stream.h"
#include "support/tarn_runner.h"

namespace tarn {
namespace {

using testing::Input;
using testing::stepsOf;

struct Outcome {
  std::string out;
  std::string archive;
  bool operator==(const Outcome&) const = default;
};

// Format 1, or format 2 in segments of `segmentBytes`.
struct Format {
  int version = 1;
  std::int64_t segmentBytes = 0;
};
const ModelSizes kSmall = ModelSizes::small(1 << 16);
// Format 1, format 2 in one segment, and format 2 in segments of 3000 bytes, which cut files of
// every kind and put empty ones on both sides of a boundary.
const Format kFormats[] = {{1, 0}, {2, 1 << 30}, {2, 3000}};

// What the events of a run say, one line each; an extracted or tested entry as the command line
// echoes it.
void record(void* user, const tarn_event* event) {
  std::string& out = *static_cast<std::string*>(user);
  switch (event->type) {
    case TARN_EVENT_SKIPPED:
      out += "skipped " + std::to_string(event->reason) + " " + event->name + " " +
             std::to_string(event->system_error) + "\n";
      break;
    case TARN_EVENT_ENTRY:
      if (event->path != nullptr) {
        out += std::string("\n") + event->name + " ";
      } else {
        out += std::string("entry ") + event->name + "\n";
      }
      break;
    case TARN_EVENT_TESTED:
      out += std::string("\n") + event->name + " ";
      break;
    case TARN_EVENT_BLOCK:
      out += "block " + std::to_string(event->bytes_in) + " " + std::to_string(event->bytes_out) +
             "\n";
      break;
    case TARN_EVENT_ENTRY_DONE:
      out += "done\n";
      break;
    default:
      out += "other\n";
  }
}

// Adds `inputs` on `threads` threads, the pipeline taking over from the first compressed file; a
// read error ends the run, with `status` 1.
Outcome addAll(const std::vector<Input>& inputs, int threads, int status, Format format = {}) {
  testing::TempDir dir;
  const std::string archivePath = (dir / "archive").string();
  std::string out;
  Session session;
  session.setEvents(record, &out);
  int result = 0;
  {
    ByteWriter archive(testing::createFile(archivePath), archivePath);
    StepList steps(stepsOf(inputs));
    LazyModel model(kSmall);
    AddContext context(archive, model, session, threads, 0);
    try {
      if (format.version == 2) {
        reserveArchiveHeader(archive);
        addSegments(steps, archive, session, threads, format.segmentBytes, kSmall);
        sealArchive(archive, kFormatVersion2);
      } else {
        addInputs(steps, context);
        context.compressor().finish();
      }
      archive.close();
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code, TARN_E_READ);
      out += "failed " + failure.path + " " + std::to_string(failure.error) + "\n";
      result = 1;
      // What the run had written when it failed, which a writer that goes unclosed drops.
      archive.flush();
    }
  }
  EXPECT_EQ(result, status);
  return {out, testing::readFile(archivePath)};
}

Outcome expectSameOnEveryWidth(const std::vector<Input>& inputs, int status, Format format = {}) {
  const Outcome serial = addAll(inputs, 1, status, format);
  EXPECT_NE(serial.archive, "");
  for (const int threads : {2, 3, 4, 7, 9}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(addAll(inputs, threads, status, format), serial);
  }
  return serial;
}

const int kBatch = PredictorPipeline::Batch::kBytes;
const std::size_t kRead = Compressor::kSerialReadBytes;

Input compressed(std::string name, std::string content) {
  return {std::move(name), std::move(content)};
}
Input stored(std::string name, std::string content) {
  return {std::move(name), std::move(content), kStoredMode};
}
std::string numbered(std::string prefix, int i) { return prefix += std::to_string(i); }
Input message(std::string name, int reason, int error = 0) {
  return {std::move(name), "", 0, -1, reason, error};
}

TEST(PipelinedAdd, EverythingBetweenTheFilesComesWhereTheSerialPathPutsIt) {
  // Files that end inside a batch, on a batch's end and after many batches (more than are ever
  // in flight), a file of one byte, empty files, stored files and messages between them, a file
  // ending where a block ends, and a second copy: the model carries over from file to file.
  const std::string text = testing::textLike(3 * kBatch + 17, 21);
  for (const Format format : kFormats) {
    SCOPED_TRACE(format.version);
    expectSameOnEveryWidth(
        {
            compressed("a", text),
            message("missing", TARN_REASON_NOT_FOUND),
            compressed("empty", ""),
            compressed("one", "x"),
            stored("stored", testing::randomBytes(5000, 3)),
            compressed("noise", testing::randomBytes(100 * kBatch, 22)),
            stored("stored-empty", ""),
            compressed("two-batches", testing::textLike(2 * kBatch, 23)),
            message("link", TARN_REASON_NOT_REGULAR),
            compressed("again", text),
            compressed("tail", testing::textLike(kBatch - 1, 24)),
            message("folder", TARN_REASON_CANNOT_READ_FOLDER, EACCES),
            // Around the serial path's reads, which plan each byte's lookups a few bytes ahead.
            compressed("read", testing::textLike(kRead, 25)),
            compressed("read+1", testing::textLike(kRead + 1, 26)),
            compressed("ahead",
                       testing::textLike(2 * kRead + ContextSlots::kFetchAheadBytes - 1, 27)),
        },
        0, format);
  }
}

TEST(PipelinedAdd, ManyStepsWithoutBytesWaitInBoundedMarks) {
  // More empty files and stored files than the reader may hold ahead of the writer, between
  // compressed files whose batches are still in flight.
  std::vector<Input> inputs = {compressed("first", testing::textLike(20 * kBatch, 5))};
  for (int i = 0; i < 5000; ++i) inputs.push_back(compressed(numbered("e", i), ""));
  for (int i = 0; i < 40; ++i) inputs.push_back(stored(numbered("s", i), "stored"));
  inputs.push_back(compressed("last", testing::textLike(3 * kBatch, 6)));
  for (const Format format : kFormats) expectSameOnEveryWidth(inputs, 0, format);
}

TEST(PipelinedAdd, ReadErrorsEndTheRunWhereTheSerialPathEndsIt) {
  const std::string text = testing::textLike(200000, 7);
  const std::vector<std::vector<Input>> kCases = {
      // In a later block of a compressed file, after stored and compressed files.
      {compressed("a", testing::textLike(5000, 8)),
       stored("s", "stored"),
       {"bad", text, kCompressedMode, 150001},
       compressed("never", "x")},
      // At the very start of the run's first file.
      {{"bad", text, kCompressedMode, 0}, compressed("never", "x")},
      // In a stored file that waits behind compressed bytes.
      {compressed("a", text), {"bad", "stored", kStoredMode, 3}, compressed("never", "x")},
  };
  for (const Format format : kFormats) {
    SCOPED_TRACE(format.version);
    for (const std::vector<Input>& inputs : kCases) {
      SCOPED_TRACE(inputs[inputs.size() - 2].name);
      expectSameOnEveryWidth(inputs, 1, format);
    }
  }
}

// Format 2's standard output is format 1's: within one segment the blocks are the same, since the
// segment's model starts where format 1's does and carries on likewise from file to file.
TEST(SegmentedAdd, OneSegmentPrintsWhatFormatOnePrints) {
  const std::vector<Input> inputs = {
      compressed("a", testing::textLike(300000, 31)), message("missing", TARN_REASON_NOT_FOUND),
      stored("s", testing::randomBytes(3000, 32)),    compressed("empty", ""),
      compressed("b", testing::textLike(5000, 33)),
  };
  EXPECT_EQ(addAll(inputs, 1, 0, {2, 1 << 30}).out, addAll(inputs, 1, 0).out);
}

// Several segments, files going on across them, read back: tested whole, and extracted into a
// fresh folder, each file with its bytes; on any number of threads, printing what one prints, and
// also with nothing decoded kept in memory (each segment decoded again at its turn).
TEST(SegmentedAdd, ReadBackOnEveryWidth) {
  const std::vector<Input> inputs = {
      compressed("a", testing::textLike(20000, 41)),
      stored("s", testing::randomBytes(7000, 42)),
      compressed("empty", ""),
      compressed("dir/b", testing::randomBytes(9000, 43)),
      compressed("c", "c"),
  };
  const Outcome outcome = addAll(inputs, 1, 0, {2, 4000});
  testing::TempDir dir;
  const std::string path = (dir / "archive").string();
  testing::writeFile(path, outcome.archive);
  std::string serialOut;
  for (const auto& [threads, inMemory] : {std::pair{1, kSegmentInputBytes},
                                          {3, kSegmentInputBytes},
                                          {16, kSegmentInputBytes},
                                          {1, std::int64_t{0}},
                                          {3, std::int64_t{0}}}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads, " << inMemory << " in memory");
    const SegmentLimits limits = {kSmall, inMemory};
    std::string said;
    Session session;
    session.setEvents(record, &said);
    ByteReader tested(testing::openFile(path));
    ASSERT_EQ(readHeader(tested), kFormatVersion2);
    NoFolder none;
    EXPECT_TRUE(readSegments(tested, tested.fileSize(), {}, none, session, threads, limits).whole);
    said += "\n";
    const std::filesystem::path folder =
        dir / (std::to_string(threads) + "-" + std::to_string(inMemory));
    std::filesystem::create_directory(folder);
    ByteReader extracted(testing::openFile(path));
    readHeader(extracted);
    WorkingFolder output(session.unfinished(), folder.string());
    const ExtractOutcome outcome =
        readSegments(extracted, extracted.fileSize(), {}, output, session, threads, limits);
    EXPECT_TRUE(outcome.whole && outcome.everyEntry);
    said += "\n";
    for (const Input& input : inputs) {
      EXPECT_EQ(testing::readFile(folder / input.name), input.content) << input.name;
    }
    if (serialOut.empty()) serialOut = said;
    EXPECT_EQ(said, serialOut);
  }
  EXPECT_EQ(serialOut, "\na \ns \nempty \ndir/b \nc \n\na \ns \nempty \ndir/b \nc \n");
}

}  // namespace
}  // namespace tarn
