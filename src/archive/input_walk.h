// What the create command adds, in order: the file arguments and the trees below its folders.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/format2/segments.h"
#include "common/byte_stream.h"
#include "common/pending_file.h"
#include "platform/platform.h"

namespace tarn {

// One thing the create command meets on its way through its arguments: a file to add, opened,
// or a message on one that cannot be added.
struct AddStep {
  enum class Kind { message, entry };
  Kind kind = Kind::message;
  // message: why the input is skipped, a TARN_REASON_... of tarn.h.
  int reason = 0;
  // The entry's name, or the name the message is about.
  std::string name;
  int error = 0;  // message: the errno value behind the reason, or 0
  std::uint8_t mode = 0;
  std::optional<ByteReader> input;  // entry: the file, open for reading
  // entry: the permission bits and time that format 2 keeps, where they are not the file's own
  // (a buffer's, or the ones its writer was given).
  std::optional<EntryAttributes> attributes;

  // The size of the file to compress; 0 for a message, a stored file or a file of unknown size
  // (a fifo).
  std::int64_t compressedBytes() const;
};

// Where the steps of a create command come from: its arguments on disk, or, in tests and the fuzz
// targets, files in memory. Called once per step, never per byte.
class AddSource {
 public:
  virtual ~AddSource() = default;
  // The next step, or false after the last.
  virtual bool next(AddStep& step) = 0;
  // Format 3 reads its inputs twice. The planning pass is done with the file of the entry step
  // `entry` (counted from 0 among the entry steps) and hands it back; the coding pass asks for it
  // again, at its start, by its index and name, and hands it back once more when it is done
  // with it for now. None where the file cannot be had again.
  virtual void release(std::size_t /*entry*/, ByteReader&& /*input*/) {}
  virtual std::optional<ByteReader> reopen(std::size_t /*entry*/, const std::string& /*name*/) {
    return std::nullopt;
  }
};

// The steps of `source`, some of them taken ahead of the caller: the create command looks at the
// sizes of the files to come before it makes the model, so that a tree of small files is known
// for the large job it is before its first byte is coded. Each file read ahead is held open until
// its step is taken, as if the walk had come to it later.
class StepsAhead final : public AddSource {
 public:
  // Steps held ahead at most, and so files held open.
  static constexpr std::size_t kMaxAhead = 64;

  explicit StepsAhead(AddSource& source) : source_(source) {}
  bool next(AddStep& step) override;

  // The compressedBytes() of the next steps, which are taken ahead until they come to at least
  // `enough`, the source ends or kMaxAhead steps are held.
  std::int64_t compressedBytesAhead(std::int64_t enough);

 private:
  AddSource& source_;
  std::deque<AddStep> ahead_;
};

// Steps given in advance.
// Steps given in advance. Their files, in memory or open, are kept once read for reading again.
class StepList final : public AddSource {
 public:
  explicit StepList(std::vector<AddStep> steps) : steps_(std::move(steps)) {}
  bool next(AddStep& step) override;
  void release(std::size_t entry, ByteReader&& input) override;
  std::optional<ByteReader> reopen(std::size_t entry, const std::string& name) override;

 private:
  std::vector<AddStep> steps_;
  std::size_t next_ = 0;
  std::vector<std::optional<ByteReader>> kept_;
};

// A path to add and the mode of everything it adds.
struct AddOperand {
  std::string path;
  std::uint8_t mode;
};

// The paths to add, each with its mode; a folder adds every regular file below it, depth first
// and each folder's entries in the
// byte order of their names, so that one tree always gives one archive, each as "folder/path".
// A file argument is opened as the user named it, through links; below a folder, every folder and
// file is opened relative to the folder that listed it and never through a link, so that one
// replaced by a link while the walk runs is not followed. The walk holds one descriptor per level
// of depth.
class InputWalk final : public AddSource {
 public:
  // `archive`: the archive being written, which is never added to itself; null where it is not
  // a file.
  // Where the archive being written will be named, which is never added to itself: no name leads
  // to it until it is complete, so it is known by its folder and its name, and by the file itself
  // where the system had to give it a hidden name meanwhile.
  struct ArchivePlace {
    platform::FileId file;
    platform::FileId folder;
    std::string name;  // one component
  };
  InputWalk(std::span<const AddOperand> operands, const ArchivePlace* archive);
  ~InputWalk() override;
  InputWalk(const InputWalk&) = delete;
  InputWalk& operator=(const InputWalk&) = delete;

  bool next(AddStep& step) override;
  // The file again by the way the walk opened it: an argument as the user named it, a file
  // below a folder from the folder argument down, one folder at a time and never through a
  // link.
  std::optional<ByteReader> reopen(std::size_t entry, const std::string& name) override;

 private:
  // A folder being walked: its handle and the names it held when it was read.
  struct Level {
    Descriptor folder;
    std::vector<std::string> names;
    std::size_t next;
    std::string prefix;  // the folder's path and one slash
    bool holdsArchive;   // the archive's folder: its name is among `names`
  };

  // Reads the open `folder` (`opened`: 0, or why it could not be opened) as the next level, whose
  // entries are named below `path`. Returns 0, or the reason (errno) why it cannot be read in
  // full, and then nothing below it is added.
  int enter(int opened, Descriptor folder, const std::string& path);
  // The step for the regular file `entry` of the innermost folder, named `name`.
  void openBelow(const std::string& entry, const std::string& name, AddStep& step) const;
  void openArgument(const std::string& name, AddStep& step) const;
  bool isArchive(const platform::FileInfo& info) const;
  bool isArchiveFolder(const platform::FileInfo& info) const;
  // Whether the argument `name` names the archive.
  bool namesArchive(const std::string& name) const;

  std::span<const AddOperand> operands_;
  std::size_t nextOperand_ = 0;
  std::uint8_t mode_ = 0;
  std::vector<Level> levels_;
  std::optional<ArchivePlace> archive_;
  // For each entry step: its operand's index, the top bit set for a file argument.
  std::vector<std::uint32_t> entryOperands_;
};

}  // namespace tarn
