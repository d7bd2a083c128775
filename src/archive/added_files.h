// The library's adds of single files and buffers, kept for a writer that reads its inputs at the
// close (format 3): each file by its path and what it was at its add, each buffer by its bytes.
// A file is open only while it is read, so that any number of adds holds no descriptor between
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/format2/segments.h"
#include "archive/input_walk.h"
#include "common/byte_stream.h"

namespace tarn {

// What tells that a file is still the one seen before: the same file (volume, number) with the
// same size and modification time.
struct FileIdentity {
  platform::FileId id;
  std::int64_t size = -1;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool known = false;  // a stream without a file (memory) has none
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file that `input` reads; unknown for memory or where the system does not
// tell.
FileIdentity identityOf(const ByteReader& input);
// The permission bits and modification time of the file that `input` reads, or 0644 and `now`
// for a stream without a file.
EntryAttributes attributesOf(const ByteReader& input, std::int64_t now);

class AddedFiles final : public AddSource {
 public:
  // A regular file, open in `input` for the look at its add (the caller closes it), named `path`
  // (made absolute here, so that a change of working folder before the close does not change
  // which file it names), with the attributes it keeps: `attributes`, or its own at the add.
  void addFile(std::string name, std::uint8_t mode, std::string path, const ByteReader& input,
               std::optional<EntryAttributes> attributes);
  // Bytes held from the add on: a buffer, or a file that cannot be read again (a pipe).
  void addBytes(std::string name, std::uint8_t mode, std::string bytes,
                const EntryAttributes& attributes);

  // A file that is no longer the one added (or is gone) is the message TARN_REASON_CHANGED, and
  // no entry.
  bool next(AddStep& step) override;
  void release(std::size_t, ByteReader&&) override {}
  std::optional<ByteReader> reopen(std::size_t entry, const std::string& name) override;

 private:
  struct Added {
    std::string name;
    std::uint8_t mode = 0;
    EntryAttributes attributes;
    std::string path;  // a file; empty for bytes held
    FileIdentity identity;
    std::string bytes;
  };
  // The input of `added`, or none where its file cannot be opened.
  std::optional<ByteReader> open(Added& added) const;

  std::vector<Added> added_;
  std::size_t next_ = 0;
  std::vector<std::size_t> entries_;  // of each entry step given, its add
};

}  // namespace tarn
