// In-memory files for unit tests: what a ByteWriter wrote, and a ByteReader over given bytes.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "archive/input_walk.h"
#include "common/block_format.h"
#include "common/byte_stream.h"
#include "common/messages.h"
#include "common/session.h"

namespace tarn::testing {

// A ByteWriter whose bytes land in memory; contents() is valid once the writer is closed.
class MemoryWriter {
 public:
  MemoryWriter()
      : writer_(std::make_unique<ByteWriter>(open_memstream(&data_, &size_), "memory")) {}
  ~MemoryWriter() {
    writer_.reset();
    std::free(data_);
  }
  ByteWriter& writer() { return *writer_; }
  std::string contents() {
    if (writer_) writer_->close();
    writer_.reset();
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<ByteWriter> writer_;
};

// A ByteReader over a copy of `bytes`.
class MemoryReader {
 public:
  explicit MemoryReader(std::string bytes)
      : bytes_(std::move(bytes)),
        reader_(bytes_.empty() ? std::fopen("/dev/null", "rb")
                               : fmemopen(bytes_.data(), bytes_.size(), "rb")) {}
  ByteReader& reader() { return reader_; }

 private:
  std::string bytes_;
  ByteReader reader_;
};

// A session that keeps the progress line of every block reported to it, as the command line
// prints them.
class ProgressLines {
 public:
  ProgressLines() {
    session_.setEvents(
        [](void* user, const tarn_event* event) {
          if (event->type != TARN_EVENT_BLOCK) return;
          char line[128];
          std::snprintf(line, sizeof line, msg::kProgress, static_cast<double>(event->bytes_in),
                        static_cast<double>(event->bytes_out));
          static_cast<std::string*>(user)->append(line);
        },
        &lines_);
  }
  Session& session() { return session_; }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
  Session session_;
};

// Inputs of the create command in memory, as the steps of an AddSource.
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

inline ssize_t readFailing(void* cookie, char* buffer, std::size_t size) {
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

// The failing files of the process. A read error ends a run with its files open, and a test that
// runs one in a child process judges the child's leaks at its exit: a file held only by its
// stream's cookie would count as lost there, so each is held here instead.
inline std::deque<FailingFile>& failingFiles() {
  static std::deque<FailingFile> files;
  return files;
}

inline int closeFailing(void* cookie) {
  std::string().swap(static_cast<FailingFile*>(cookie)->bytes);
  return 0;
}

inline std::FILE* openInput(const Input& input) {
  if (input.failAfter >= 0) {
    const cookie_io_functions_t functions{readFailing, nullptr, nullptr, closeFailing};
    FailingFile& file = failingFiles().emplace_back(
        FailingFile{input.content, 0, static_cast<std::size_t>(input.failAfter)});
    return fopencookie(&file, "rb", functions);
  }
  if (input.content.empty()) return std::fopen("/dev/null", "rb");
  return fmemopen(const_cast<char*>(input.content.data()), input.content.size(), "rb");
}

inline std::vector<AddStep> stepsOf(const std::vector<Input>& inputs) {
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

}  // namespace tarn::testing
