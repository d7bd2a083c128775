// The files that this run has created and not finished yet, under a name: the archive while the
// create command writes it, and the hidden names of files being extracted where the file system
// cannot make them without one. A fatal error or a signal that ends the run removes them, so that
// nothing the run cut short stays behind. Only those very files are removed: a name that has come
// to refer to another file since keeps it.
//
// The record has room for kMaxUnfinished files at once, held from any thread: an extraction that
// writes several files at a time holds each of them. It is plain memory, so that a signal handler
// can read it.
#pragma once

#include <csignal>
#include <string>

namespace tarn {

// Unfinished files held at once, at most.
inline constexpr int kMaxUnfinished = 64;

// The hold on one unfinished file: while it lasts, a failed run or an ending signal removes the
// file. Letting go of it (or destroying it) leaves the file where it is.
class UnfinishedFile {
 public:
  UnfinishedFile() = default;
  // Holds the file open at `fd`, just created by this run as `name` in the folder open at
  // `folderFd` (AT_FDCWD: the working folder), which must stay open while it is held. Holds
  // nothing if the record is full or the name longer than a path can be; held() tells.
  UnfinishedFile(int folderFd, const std::string& name, int fd);
  UnfinishedFile(UnfinishedFile&& other) noexcept;
  UnfinishedFile& operator=(UnfinishedFile&& other) noexcept;
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  ~UnfinishedFile() { letGo(); }

  bool held() const { return slot_ >= 0; }
  // The file is complete, or no longer under that name: from now on it stays.
  void letGo();
  // Removes the file now, if its name still leads to it, and lets go.
  void remove();

 private:
  int slot_ = -1;
  unsigned word_ = 0;  // the slot's state word while this holds it
};

// Removes every unfinished file whose name still leads to it, and forgets them. Safe in a signal
// handler, on any thread.
void removeUnfinished();

// From now on SIGINT, SIGTERM and SIGHUP end the run: the unfinished files are removed, the
// progress display cleared, and the process ends by that same signal. A signal that the process
// was started with ignored stays ignored.
void endRunOnSignals();

// While one lives, those signals wait on this thread, so that a file is never created without
// being held: create, hold, then let it go.
class SignalsHeldBack {
 public:
  SignalsHeldBack();
  ~SignalsHeldBack();
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

 private:
  sigset_t before_;
};

}  // namespace tarn
