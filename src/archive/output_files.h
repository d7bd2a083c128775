// Where format 2's files are written while several threads decode into them: each is created
// unnamed in its folder, written at offsets, and given its name only once it is complete, never
// over anything already there. A run that ends at any moment, also by SIGKILL, leaves no name
// holding part of a file, and nothing to remove.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "archive/segments.h"
#include "common/new_file.h"

namespace tarn {

// One file being written; its parts' writers share it.
class OutputFile {
 public:
  OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }
  // Keeps the first error number that a part's writer met.
  void failed(int error) {
    int none = 0;
    error_.compare_exchange_strong(none, error);
  }
  int error() const { return error_.load(); }

 private:
  int fd_;
  std::string path_;
  std::atomic<int> error_{0};
};

// The files of one extract command, below the folder it runs in.
class OutputFiles {
 public:
  OutputFiles();

  // Creates the file for `path`, with the folders it names; `exists` if anything is at the path,
  // or this run has given it to an earlier entry.
  NewFile::Status create(const std::string& path, std::shared_ptr<OutputFile>& file);
  // Gives the complete file its permission bits (less the umask, unless the run is root's) and
  // its modification time, then its name: `exists` if something has taken the name meanwhile.
  NewFile::Status finish(OutputFile& file, const EntryAttributes& attributes);

 private:
  mode_t umask_;
  bool root_;
  std::set<std::string> claimed_;
};

}  // namespace tarn
