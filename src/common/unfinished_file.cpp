#include "common/unfinished_file.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "common/progress.h"

namespace tarn {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What a signal handler needs to find the file again: plain memory, written while `held` is
// false and published by setting it.
struct Unfinished {
  char path[PATH_MAX];
  dev_t device;
  ino_t inode;
};
Unfinished unfinished;
std::atomic<bool> held{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by signal handlers");

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

void onEndingSignal(int signal) {
  removeUnfinished();
  clearProgressInHandler();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Blocked until the handler returns; then, with the default action, it ends the process.
  raise(signal);
}

}  // namespace

void holdUnfinished(const std::string& path, std::FILE* file) {
  held.store(false);
  struct stat status {};
  // A path that long could not have been created; fstat fails only on a closed file.
  if (path.size() >= sizeof unfinished.path || fstat(fileno(file), &status) != 0) return;
  std::memcpy(unfinished.path, path.c_str(), path.size() + 1);
  unfinished.device = status.st_dev;
  unfinished.inode = status.st_ino;
  held.store(true);
}

void finishUnfinished() { held.store(false); }

void removeUnfinished() {
  if (!held.exchange(false)) return;
  struct stat status {};
  if (lstat(unfinished.path, &status) == 0 && status.st_dev == unfinished.device &&
      status.st_ino == unfinished.inode) {
    unlink(unfinished.path);
  }
}

void endRunOnSignals() {
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  action.sa_mask = endingSignals();  // one handler at a time on a thread
  action.sa_flags = SA_RESTART;
  for (const int signal : kEndingSignals) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
}

SignalsHeldBack::SignalsHeldBack() {
  const sigset_t set = endingSignals();
  pthread_sigmask(SIG_BLOCK, &set, &before_);
}

SignalsHeldBack::~SignalsHeldBack() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace tarn
