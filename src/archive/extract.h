// The extract command: every entry to a new file, never over an existing one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/byte_stream.h"
#include "common/new_file.h"
#include "model/context_predictor.h"

namespace tarn {

// Where extracted files are created.
class OutputFolder {
 public:
  virtual ~OutputFolder() = default;
  // False for the test command's, which creates nothing: its entries are decoded and dropped.
  virtual bool writes() const { return true; }
  // Creates `path` for writing, with the folders it names, or reports why not.
  virtual NewFile create(const std::string& path) = 0;
};

// The current working folder of the process.
class WorkingFolder final : public OutputFolder {
 public:
  NewFile create(const std::string& path) override;
};

// The path under which a stored name is extracted when no new name is given: the name without
// leading slashes, so that it stays inside the output folder. None if the name has a ".."
// component or nothing is left.
std::optional<std::string> safeOutputPath(const std::string& storedName);

// Nothing is created: the test command's.
class NoFolder final : public OutputFolder {
 public:
  bool writes() const override { return false; }
  NewFile create(const std::string&) override { return {NewFile::Status::failed, nullptr}; }
};

// Extracts the archive named by arguments[1], of format 1 or 2; arguments after it are new names
// for its entries, taken in order. `test`: writes nothing, and checks everything the format
// carries. Format 2 decodes `threads` segments at once. Returns whether the archive is whole (a
// damaged segment of format 2); fatal errors end the process.
bool extractArchive(std::span<const std::string> arguments, LazyModel& model, int threads,
                    bool test);

// Extracts from `archive`, positioned just behind its header, into `folder`. Every compressed
// block is decoded, also of entries that are not written, so that `model` stays the one that
// wrote the archive. With a `decodeBudget` (see decompressBlock), the compressed blocks decode
// at most that many bytes in all, and extraction ends, as at the end of the archive, where the
// budget runs out; only the fuzz targets give one.
void extractEntries(ByteReader& archive, std::span<const std::string> newNames,
                    OutputFolder& folder, LazyModel& model, std::int64_t* decodeBudget = nullptr);

}  // namespace tarn
