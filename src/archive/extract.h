// The extract command: every entry to a new file, never over an existing one, named only once
// complete, and never outside the folder it runs in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/byte_stream.h"
#include "common/pending_file.h"
#include "common/session.h"
#include "model/context_predictor.h"

namespace tarn {

// One file being extracted, written through writer() and named only by finish().
class OutputFile {
 public:
  // A file that was not finished is dropped: no name holds any of it.
  virtual ~OutputFile() = default;
  virtual ByteWriter& writer() = 0;
  // The file's own handle, which format 2's threads write at offsets, each piece of the file its
  // own, while writer() is left unused; null for a file that has none.
  virtual const Descriptor* descriptor() const = 0;
  // Closes the writer (a failure throws, as every write's does) and gives the complete file its
  // name, never over anything that has come to that name since it was created.
  virtual PendingFile::Named finish(int& error) = 0;
};

// An output file made, or why not.
struct CreatedOutput {
  // link: a folder on the path is a symbolic link, which is not followed; notAFile: the path
  // names no file (see namesAFile), and nothing is made for it.
  enum class Status { created, exists, failed, link, notAFile };
  Status status;
  int error = 0;  // failed: the system's reason (errno)
  std::unique_ptr<OutputFile> file = {};
};

// Where extracted files are created.
class OutputFolder {
 public:
  virtual ~OutputFolder() = default;
  // False for the test command's, which creates nothing: its entries are decoded and dropped.
  virtual bool writes() const { return true; }
  // Makes the file `path`, with the folders it names, or says why not. A path that the user
  // gave (`chosen`) is taken as the user means it, links and all; a stored one never leads
  // through a link.
  virtual CreatedOutput create(const std::string& path, bool chosen) = 0;
  // A file for the extraction's own use, gone with its handle, also after SIGKILL
  // (platform::createScratch()); none where the folder can make none.
  virtual Descriptor scratchFile() { return Descriptor(); }
};

// A folder on disk, the working folder of the process or another one. A stored name's folders are
// made and entered one at a time from the folder's descriptor, never through a link, so that a
// link planted in the folder cannot lead a file out of it. A file that can only be made under a
// hidden name is held in `record`.
class WorkingFolder final : public OutputFolder {
 public:
  // `path`: the folder, "." for the working one; followed if it is a link, as the user's own.
  WorkingFolder(UnfinishedRecord& record, const std::string& path = ".");
  // Whether the folder could be opened; why not.
  bool valid() const { return folder_->valid(); }
  int error() const { return error_; }
  CreatedOutput create(const std::string& path, bool chosen) override;
  // On the folder's file system, or else in the system's folder for temporary files: O_TMPFILE
  // in either, never a name.
  Descriptor scratchFile() override;

 private:
  UnfinishedRecord& record_;
  // Shared with the pending files made in them.
  std::shared_ptr<const Descriptor> folder_;
  int error_ = 0;
  // What a relative path the user chose is taken from: empty for the working folder, else the
  // folder's path and a slash.
  std::string prefix_;
  // The folders of the last stored path, and the descriptor of the last of them.
  std::string lastFolders_;
  std::shared_ptr<const Descriptor> last_;
};

// The path under which a stored name is extracted when no new name is given: the name without
// its leading slashes and ".." components, so that it stays inside the output folder. None if a
// ".." component follows any other or nothing is left.
std::optional<std::string> safeOutputPath(const std::string& storedName);

// Whether `path` can name a file: its last component is not empty (a path that ends in a slash,
// or no path, names a folder or nothing), "." or "..".
bool namesAFile(const std::string& path);

// Whether an entry stored as `name` can be extracted under its name: its safe path names a file.
bool extractableName(const std::string& name);

// Nothing is created: the test command's.
class NoFolder final : public OutputFolder {
 public:
  bool writes() const override { return false; }
  CreatedOutput create(const std::string&, bool) override {
    return {CreatedOutput::Status::failed};
  }
};

// Reports an entry that is not extracted, why, and the system's reason where there is one.
void reportNotExtracted(Session& session, const std::string& name, const std::string* path,
                        int reason, int error = 0);
// Reports a file at `path` that is kept: the entry `name` is not written there.
void reportKept(Session& session, const std::string& name, const std::string& path);

struct EntryAttributes;

// The files of one extraction, made, reported, written and named one at a time, as every format
// extracts them: an entry begins (its file made under its new name or its stored one, or the
// reason why not, or, for the test command, the entry named), its bytes go to writer(), and it
// ends: named, with its attributes where the format keeps them, or dropped as damaged. `session`
// hears each step as it comes, and counts the bytes of the file being written.
class EntryFiles {
 public:
  // `newNames`: the paths of the first entries instead of their stored names. `attributes`:
  // whether finish() is given the entries' attributes, for which the setter (the umask) is made
  // now.
  EntryFiles(OutputFolder& folder, Session& session, std::span<const std::string> newNames,
             bool attributes);
  ~EntryFiles();
  EntryFiles(const EntryFiles&) = delete;
  EntryFiles& operator=(const EntryFiles&) = delete;

  // The entry `name` begins; the one before it must be finished or dropped. It takes the new
  // name of the `entry`th entry if there is one, or, without `entry`, the next new name not yet
  // taken. Whether its file was made: if not, the reason is reported.
  bool begin(const std::string& name, std::optional<std::size_t> entry = std::nullopt);
  // The open file's writer; null when the entry has no file.
  ByteWriter* writer() { return file_ ? &file_->writer() : nullptr; }
  // The entry's bytes are all written: its permission bits (as tar restores them: less the umask,
  // unless the run is root's) and time where `attributes` are given, then its name, never over
  // anything.
  void finish(const EntryAttributes* attributes = nullptr);
  // The entry is damaged: its file, if it has one, is dropped and never named.
  void drop();
  // Whether every entry begun so far was extracted or kept an existing file.
  bool everyEntry() const { return everyEntry_; }

 private:
  OutputFolder& folder_;
  Session& session_;
  std::span<const std::string> newNames_;
  std::size_t nextName_ = 0;
  std::optional<platform::AttributeSetter> attributes_;
  bool everyEntry_ = true;
  std::unique_ptr<OutputFile> file_;
  std::string name_;
  std::string path_;
};

// What the extract and test commands found.
struct ExtractOutcome {
  bool whole = true;       // no damage (format 2's checks)
  bool everyEntry = true;  // every entry was extracted or kept an existing file
};

// Extracts from `archive`, positioned just behind its header, into `folder`; `newNames` are the
// paths of the first entries instead of their stored names. Every compressed block is decoded,
// also of entries that are not written, so that `model` stays the one that wrote the archive.
// Each file is finished, and named, as soon as its last block is read, so that damage found
// after it leaves it whole. `session` hears of every entry and every file kept or not made, and
// counts the progress. With a `decodeBudget` (see decompressBlock), the compressed blocks decode
// at most that many bytes in all, and extraction ends, as at the end of the archive, where the
// budget runs out; only the fuzz targets give one. Returns false if an entry was not extracted:
// an unsafe name, a link on its path, a file that could not be made. Damage and write errors
// throw a Failure.
bool extractEntries(ByteReader& archive, std::span<const std::string> newNames,
                    OutputFolder& folder, LazyModel& model, Session& session,
                    std::int64_t* decodeBudget = nullptr);

}  // namespace tarn
