// The one file that this run has created and not finished yet: the archive while the create
// command writes it, the file being written while the extract command runs. A fatal error or a
// signal that ends the run removes it, so that no name the user gave is left holding a file cut
// short. Only that very file is removed: if its name has come to refer to another one since, that
// one stays.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

namespace tarn {

// Holds `file`, just created at `path` by this run, as the unfinished one, in place of any other.
// The path is taken as it is, so it must name the file from the folder the process runs in.
void holdUnfinished(const std::string& path, std::FILE* file);

// The unfinished file is complete: from now on it stays.
void finishUnfinished();

// Removes the unfinished file, if there is one and its path still names it, and forgets it.
// Safe in a signal handler, on any thread.
void removeUnfinished();

// From now on SIGINT, SIGTERM and SIGHUP end the run: the unfinished file is removed, the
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
