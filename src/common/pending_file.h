// Files that a name holds whole or not at all: made in their folder without a name, written, and
// named only once complete, with a call that never replaces anything; and the folders above them,
// entered one at a time from a descriptor, never through a link.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/byte_stream.h"
#include "common/unfinished_file.h"
#include "platform/platform.h"

namespace tarn {

// An open file or folder, closed with its owner: the platform's handle.
using Descriptor = platform::Handle;

// A folder entered, or why not.
struct EnteredFolder {
  enum class Status { entered, link, failed };
  Status status;
  Descriptor folder;  // entered: open on the folder
  int error = 0;      // failed: the system's reason (errno)
};

// Enters the folder `name`, one component, below the folder `parent`, creating it if it is
// missing; never through a link, which gives `link`. Something else than a folder there fails
// with ENOTDIR. The handle serves only as the base of the names below it.
EnteredFolder enterFolder(const Descriptor& parent, const std::string& name);

struct MadeFile;

// A file being written in its folder, named only once complete. Until then no name leads to it
// (O_TMPFILE), or, where the system cannot make such a file, a hidden name of its own in the same
// folder (".tarn-" and twelve hexadecimal digits), held as unfinished so that a failed run or an
// ending signal removes it. After SIGKILL, a file without a name is gone by itself; one under a
// hidden name stays under that name, but on Windows, whose hidden files go when their last handle
// closes. Its handle may be written by several threads at once, in sequence or at offsets.
class PendingFile {
 public:
  // How the file is made: without a name where it can be (falling back to a hidden name), or
  // under a hidden name from the start.
  enum class Naming { unnamed, hidden };
  // Makes the file that is to be named `name`, one component, in the folder open at `folder`,
  // which it shares: the folder stays open while the file needs it. A hidden name is held in
  // `record`.
  // `exists` if anything is at that name already, in any form: nothing there is opened, followed
  // or changed.
  static MadeFile make(std::shared_ptr<const Descriptor> folder, const std::string& name,
                       UnfinishedRecord& record, Naming naming = Naming::unnamed);

  PendingFile(PendingFile&&) noexcept = default;
  // None: the file it replaced would lose its name without being dropped.
  PendingFile& operator=(PendingFile&&) = delete;
  // A file that was not named goes: with no name it was never seen; its hidden name is removed.
  ~PendingFile();

  const Descriptor& file() const { return file_; }
  // A sink of its own for writing the file in sequence, on a copy of the descriptor, so that
  // closing it leaves the file to be named; null, with errno set, if the system refuses one.
  std::unique_ptr<ByteSink> openStream() const;
  // The folder it is to be named in, and the name.
  const Descriptor& folder() const { return *folder_; }
  const std::string& name() const { return name_; }

  enum class Named { named, taken, failed };
  // Gives the complete file its name, where nothing may be by then: `taken` if something has
  // come to that name meanwhile, which stays as it is; the file is then dropped. `failed` sets
  // `error`. Either way the file is let go of: only the destructor is left to call.
  Named giveName(int& error);

 private:
  PendingFile(std::shared_ptr<const Descriptor> folder, Descriptor file, std::string name,
              std::string hiddenName, UnfinishedFile hold);
  // Removes the hidden name if it still leads to this file.
  void dropHiddenName();

  std::shared_ptr<const Descriptor> folder_;
  Descriptor file_;
  std::string name_;
  std::string hiddenName_;  // empty for a file without a name
  UnfinishedFile hold_;
};

// A pending file made, or why not.
struct MadeFile {
  enum class Status { created, exists, failed };
  Status status;
  int error = 0;  // failed: the system's reason (errno)
  std::optional<PendingFile> file = {};
};

// A path as the user gave it, cut before its last component: the folder it names ("." for a bare
// name) and that component (empty after a trailing slash).
struct SplitPath {
  std::string folder;
  std::string name;
};
SplitPath splitPath(const std::string& path);

// Makes the file that is to be named `path`, a path as the user gave it: the folder it names is
// opened as the user named it, through links, and the last component is the name, which must be
// free. A path that ends in a slash names a folder and makes nothing.
MadeFile makePendingFile(const std::string& path, UnfinishedRecord& record);

}  // namespace tarn
