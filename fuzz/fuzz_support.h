// What the fuzz targets share: in-memory files, an output folder in memory, and checks that stay
// on in every build. A rejected input throws a Failure, which the targets catch: the library
// neither prints nor ends the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "common/byte_stream.h"
#include "model/model_memory.h"

namespace tarn::fuzz {

// The sizes of every model a fuzz target builds. Under libFuzzer (TARN_FUZZ_SMALL_MODEL, which
// fuzz/CMakeLists.txt defines only with TARN_BUILD_FUZZERS) the tables are tiny: 128 buckets of
// history and a match buffer of 256 bytes, so that within one input the history table fills and
// the match buffer wraps, and the fuzzer reaches the code of full tables; at a few KiB they come
// from the sanitizer's allocator, which guards their bounds. The model then holds about 1.7 MiB,
// nearly all in maps of fixed size. Its predictions differ from the format's, which the targets'
// properties do not depend on. The replay programs of the release and debug builds keep the
// format's sizes, so that CTest still runs every seed through the tables that real archives use.
#if defined(TARN_FUZZ_SMALL_MODEL)
inline constexpr ModelSizes kModelSizes = {.historyTable = 1 << 11, .matchMemory = 1 << 9};
#else
inline constexpr ModelSizes kModelSizes = {};
#endif

// A check that holds in release builds too.
#define FUZZ_ASSERT(condition)                                                           \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// A reader over `size` bytes at `data`, which must outlive it.
inline ByteReader memoryReader(const std::uint8_t* data, std::size_t size) {
  return ByteReader(memorySource(data, size));
}

// A file written to memory; its bytes are complete once the writer closes it.
class MemoryFile {
 public:
  MemoryFile() = default;
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  // The sink, handed once to the ByteWriter that writes the file.
  std::unique_ptr<ByteSink> release() { return std::make_unique<MemorySink>(bytes_); }
  std::string contents() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A file extracted to memory; it is named from the start, and finishing only closes it.
class MemoryOutput final : public OutputFile {
 public:
  MemoryOutput(MemoryFile& file, const std::string& path) : writer_(file.release(), path) {}
  ByteWriter& writer() override { return writer_; }
  const Descriptor* descriptor() const override { return nullptr; }
  PendingFile::Named finish(int&) override {
    writer_.close();
    return PendingFile::Named::named;
  }

 private:
  ByteWriter writer_;
};

// An output folder in memory: paths that exist are refused, like on disk.
class MemoryFolder final : public OutputFolder {
 public:
  CreatedOutput create(const std::string& path, bool) override {
    auto [it, fresh] = files.try_emplace(path);
    if (!fresh) return {CreatedOutput::Status::exists};
    it->second = std::make_unique<MemoryFile>();
    return {CreatedOutput::Status::created, 0, std::make_unique<MemoryOutput>(*it->second, path)};
  }
  std::map<std::string, std::unique_ptr<MemoryFile>> files;
};

}  // namespace tarn::fuzz
