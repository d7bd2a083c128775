#include "common/unfinished_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <utility>

#include "common/progress.h"

namespace tarn {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What a signal handler needs to find a file again: plain memory, written while its slot is
// `filling` and published by making it `held`. Whoever moves a slot from `held` to `removing`
// owns it until it is `free` again, so a removal and a letting go never meet. The state word
// counts the slot's uses above its two state bits, so that a hold whose file was removed by
// removeUnfinished() cannot let go of the slot's next file.
enum SlotState : unsigned { kFree, kFilling, kHeld, kRemoving };
constexpr unsigned kStateBits = 2;
constexpr unsigned kStateMask = (1u << kStateBits) - 1;
struct Slot {
  std::atomic<unsigned> word{kFree};
  int folderFd;
  char name[PATH_MAX];
  dev_t device;
  ino_t inode;
};
static_assert(std::atomic<unsigned>::is_always_lock_free, "read by signal handlers");
Slot slots[kMaxUnfinished];

unsigned withState(unsigned word, SlotState state) { return (word & ~kStateMask) | state; }

// Removes the file of `slot`, which the caller has moved from `held` to `removing`, and frees
// the slot.
void removeSlot(Slot& slot, unsigned removing) {
  struct stat status {};
  if (fstatat(slot.folderFd, slot.name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == slot.device && status.st_ino == slot.inode) {
    unlinkat(slot.folderFd, slot.name, 0);
  }
  slot.word.store(withState(removing, kFree));
}

// Moves `slot` from `held` (as `word`, its use included) to `removing`, and removes its file.
void removeIfHeld(Slot& slot, unsigned word) {
  if (slot.word.compare_exchange_strong(word, withState(word, kRemoving))) {
    removeSlot(slot, withState(word, kRemoving));
  }
}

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

UnfinishedFile::UnfinishedFile(int folderFd, const std::string& name, int fd) {
  struct stat status {};
  // A name that long could not have been created; fstat fails only on a closed file.
  if (name.size() >= PATH_MAX || fstat(fd, &status) != 0) return;
  for (int i = 0; i < kMaxUnfinished; ++i) {
    Slot& slot = slots[i];
    unsigned word = slot.word.load();
    if ((word & kStateMask) != kFree) continue;
    const unsigned filling = withState(word + (1u << kStateBits), kFilling);
    if (!slot.word.compare_exchange_strong(word, filling)) continue;
    slot.folderFd = folderFd;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.device = status.st_dev;
    slot.inode = status.st_ino;
    word_ = withState(filling, kHeld);
    slot.word.store(word_);
    slot_ = i;
    return;
  }
}

UnfinishedFile::UnfinishedFile(UnfinishedFile&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)), word_(other.word_) {}

UnfinishedFile& UnfinishedFile::operator=(UnfinishedFile&& other) noexcept {
  if (this != &other) {
    letGo();
    slot_ = std::exchange(other.slot_, -1);
    word_ = other.word_;
  }
  return *this;
}

void UnfinishedFile::letGo() {
  if (slot_ < 0) return;
  // Fails if the file has been removed meanwhile, or is being removed by a signal handler on
  // another thread as the process ends.
  unsigned expected = word_;
  slots[slot_].word.compare_exchange_strong(expected, withState(word_, kFree));
  slot_ = -1;
}

void UnfinishedFile::remove() {
  if (slot_ < 0) return;
  removeIfHeld(slots[slot_], word_);
  slot_ = -1;
}

void removeUnfinished() {
  for (Slot& slot : slots) {
    const unsigned word = slot.word.load();
    if ((word & kStateMask) == kHeld) removeIfHeld(slot, word);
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
