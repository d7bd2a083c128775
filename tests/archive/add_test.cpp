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

#include "common/block_format.h"
#include "common/failure.h"
#include "support/tarn_runner.h"

namespace tarn {
namespace {

// An input of the test: a file (stored or compressed) or a message about one.
struct Input {
  std::string name;
  std::string content;
  std::uint8_t mode = kCompressedMode;
  // An entry whose reading fails once this many bytes have been read; negative: never.
  std::int64_t failAfter = -1;
  int reason = 0;  // a message of the walk instead of an entry: why the input is skipped
  int error = 0;   // the message's system error, where it gives one
};

// A file in memory that reads as `bytes` up to `failAfter`, and then fails.
struct FailingFile {
  std::string bytes;
  std::size_t at = 0;
  std::size_t failAfter;
};

ssize_t readFailing(void* cookie, char* buffer, std::size_t size) {
  auto* const file = static_cast<FailingFile*>(cookie);
  if (file->at >= file->failAfter) {
    errno = EIO;
    return -1;
  }
  const std::size_t n = std::min({size, file->failAfter - file->at, file->bytes.size() - file->at});
  file->bytes.copy(buffer, n, file->at);
  file->at += n;
  return static_cast<ssize_t>(n);
}

int closeFailing(void* cookie) {
  delete static_cast<FailingFile*>(cookie);
  return 0;
}

std::FILE* openInput(const Input& input) {
  if (input.failAfter >= 0) {
    const cookie_io_functions_t functions{readFailing, nullptr, nullptr, closeFailing};
    return fopencookie(new FailingFile{input.content, 0, static_cast<std::size_t>(input.failAfter)},
                       "rb", functions);
  }
  if (input.content.empty()) return std::fopen("/dev/null", "rb");
  return fmemopen(const_cast<char*>(input.content.data()), input.content.size(), "rb");
}

std::vector<AddStep> stepsOf(const std::vector<Input>& inputs) {
  std::vector<AddStep> steps;
  for (const Input& input : inputs) {
    AddStep& step = steps.emplace_back();
    step.name = input.name;
    if (input.reason != 0) {
      step.reason = input.reason;
      step.error = input.error;
    } else {
      step.kind = AddStep::Kind::entry;
      step.mode = input.mode;
      step.input.emplace(openInput(input));
    }
  }
  return steps;
}

struct Outcome {
  std::string out;
  std::string archive;
  bool operator==(const Outcome&) const = default;
};

// What the events of a run say, one line each.
void record(void* user, const tarn_event* event) {
  std::string& out = *static_cast<std::string*>(user);
  switch (event->type) {
    case TARN_EVENT_SKIPPED:
      out += "skipped " + std::to_string(event->reason) + " " + event->name + " " +
             std::to_string(event->system_error) + "\n";
      break;
    case TARN_EVENT_ENTRY:
      out += std::string("entry ") + event->name + "\n";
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
Outcome addAll(const std::vector<Input>& inputs, int threads, int status) {
  testing::TempDir dir;
  const std::string archivePath = (dir / "archive").string();
  std::string out;
  Session session;
  session.setEvents(record, &out);
  int result = 0;
  {
    ByteWriter archive(std::fopen(archivePath.c_str(), "wb"), archivePath);
    LazyModel model(ModelSizes::small(1 << 16));
    AddContext context(archive, model, session, threads, 0);
    StepList steps(stepsOf(inputs));
    try {
      addInputs(steps, context);
      context.compressor().finish();
      archive.close();
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code, TARN_E_READ);
      out += "failed " + failure.path + " " + std::to_string(failure.error) + "\n";
      result = 1;
    }
  }
  EXPECT_EQ(result, status);
  return {out, testing::readFile(archivePath)};
}

void expectSameOnEveryWidth(const std::vector<Input>& inputs, int status) {
  const Outcome serial = addAll(inputs, 1, status);
  EXPECT_NE(serial.archive, "");
  for (const int threads : {2, 3, 4, 7, 9}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(addAll(inputs, threads, status), serial);
  }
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
      0);
}

TEST(PipelinedAdd, ManyStepsWithoutBytesWaitInBoundedMarks) {
  // More empty files and stored files than the reader may hold ahead of the writer, between
  // compressed files whose batches are still in flight.
  std::vector<Input> inputs = {compressed("first", testing::textLike(20 * kBatch, 5))};
  for (int i = 0; i < 5000; ++i) inputs.push_back(compressed(numbered("e", i), ""));
  for (int i = 0; i < 40; ++i) inputs.push_back(stored(numbered("s", i), "stored"));
  inputs.push_back(compressed("last", testing::textLike(3 * kBatch, 6)));
  expectSameOnEveryWidth(inputs, 0);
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
  for (const std::vector<Input>& inputs : kCases) {
    SCOPED_TRACE(inputs[inputs.size() - 2].name);
    expectSameOnEveryWidth(inputs, 1);
  }
}

}  // namespace
}  // namespace tarn
