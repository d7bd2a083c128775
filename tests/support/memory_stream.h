// In-memory files for unit tests: what a ByteWriter wrote, and a ByteReader over given bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/byte_stream.h"

namespace tarn::testing {

// A ByteWriter whose bytes land in memory; contents() is valid once the writer is closed.
class MemoryWriter {
 public:
  MemoryWriter()
      : writer_(std::make_unique<ByteWriter>(open_memstream(&data_, &size_),
                                             "cannot write %s: %s\n", "memory")) {}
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

}  // namespace tarn::testing
