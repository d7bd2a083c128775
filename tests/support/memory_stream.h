// Streams for unit tests: what a ByteWriter wrote to memory, a ByteReader over given bytes, and
// the files the tests write and read.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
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
      : writer_(std::make_unique<ByteWriter>(std::make_unique<MemorySink>(bytes_), "memory")) {}
  ByteWriter& writer() { return *writer_; }
  std::string contents() {
    if (writer_) writer_->close();
    writer_.reset();
    return std::string(bytes_.begin(), bytes_.end());
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<ByteWriter> writer_;
};

// A ByteReader over a copy of `bytes`.
class MemoryReader {
 public:
  explicit MemoryReader(std::string bytes)
      : bytes_(std::move(bytes)), reader_(memorySource(bytes_.data(), bytes_.size())) {}
  ByteReader& reader() { return reader_; }

 private:
  std::string bytes_;
  ByteReader reader_;
};

// A file that a test writes through a ByteWriter, replacing what was there (the tests' own
// folders), through the standard library's stream, as a program outside tarn would.
class TestFileSink final : public ByteSink {
 public:
  explicit TestFileSink(const std::filesystem::path& path)
      : out_(path, std::ios::binary | std::ios::trunc) {}
  int write(const std::uint8_t* data, std::size_t count) override {
    out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count));
    return out_ ? 0 : EIO;
  }
  int writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count) override {
    const std::streampos end = out_.tellp();
    out_.seekp(offset);
    write(data, count);
    out_.seekp(end);
    return out_ ? 0 : EIO;
  }
  int sync() override { return out_.flush() ? 0 : EIO; }
  int close() override {
    out_.close();
    return out_ ? 0 : EIO;
  }

 private:
  std::ofstream out_;
};

inline std::unique_ptr<ByteSink> createFile(const std::filesystem::path& path) {
  return std::make_unique<TestFileSink>(path);
}

// The file at `path` for a ByteReader; null where it cannot be opened.
inline std::unique_ptr<ByteSource> openFile(const std::filesystem::path& path) {
  return openFileSource(path.string());
}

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

// The failing files of the process. A read error ends a run with its files open, and a test that
// runs one in a child process judges the child's leaks at its exit: a file held only by its
// reader would count as lost there, so each is held here instead.
inline std::deque<FailingFile>& failingFiles() {
  static std::deque<FailingFile> files;
  return files;
}

class FailingSource final : public ByteSource {
 public:
  explicit FailingSource(FailingFile& file) : file_(file) {}
  ~FailingSource() override { std::string().swap(file_.bytes); }

  std::ptrdiff_t read(std::uint8_t* data, std::size_t count, int& error) override {
    if (file_.at >= file_.failAfter) {
      error = EIO;
      return -1;
    }
    const std::size_t n =
        std::min({count, file_.failAfter - file_.at, file_.bytes.size() - file_.at});
    file_.bytes.copy(reinterpret_cast<char*>(data), n, file_.at);
    file_.at += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  FailingFile& file_;
};

inline std::unique_ptr<ByteSource> openInput(const Input& input) {
  if (input.failAfter >= 0) {
    FailingFile& file = failingFiles().emplace_back(
        FailingFile{input.content, 0, static_cast<std::size_t>(input.failAfter)});
    return std::make_unique<FailingSource>(file);
  }
  return memorySource(input.content.data(), input.content.size());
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
