// In-memory files for unit tests: what a ByteWriter wrote, and a ByteReader over given bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

}  // namespace tarn::testing
