#include "common/unfinished_file.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace tarn {

namespace {

enum SlotState : unsigned { kFree, kFilling, kHeld, kRemoving };
constexpr unsigned kStateBits = 2;
constexpr unsigned kStateMask = (1u << kStateBits) - 1;
static_assert(std::atomic<unsigned>::is_always_lock_free, "read by signal handlers");

unsigned withState(unsigned word, SlotState state) { return (word & ~kStateMask) | state; }

// Removes the file of `slot`, which the caller has moved from `held` to `removing`, and frees
// the slot.
template <class Slot>
void removeSlot(Slot& slot, unsigned removing) {
  platform::removeIfSame(slot.folder, slot.name, slot.id);
  slot.word.store(withState(removing, kFree));
}

// Moves `slot` from `held` (as `word`, its use included) to `removing`, and removes its file.
template <class Slot>
void removeIfHeld(Slot& slot, unsigned word) {
  if (slot.word.compare_exchange_strong(word, withState(word, kRemoving))) {
    removeSlot(slot, withState(word, kRemoving));
  }
}

}  // namespace

UnfinishedFile::UnfinishedFile(UnfinishedRecord& record, const platform::Handle& folder,
                               const std::string& name, const platform::Handle& file) {
  platform::FileInfo info;
  // A name that long could not have been created; the system fails only on a closed file.
  if (name.size() >= UnfinishedRecord::kNameBytes || platform::infoOf(file, info) != 0) return;
  for (UnfinishedRecord::Slot& slot : record.slots_) {
    unsigned word = slot.word.load();
    if ((word & kStateMask) != kFree) continue;
    const unsigned filling = withState(word + (1u << kStateBits), kFilling);
    if (!slot.word.compare_exchange_strong(word, filling)) continue;
    slot.folder = folder.native();
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.id = info.id;
    word_ = withState(filling, kHeld);
    slot.word.store(word_);
    slot_ = &slot;
    return;
  }
}

UnfinishedFile::UnfinishedFile(UnfinishedFile&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), word_(other.word_) {}

UnfinishedFile& UnfinishedFile::operator=(UnfinishedFile&& other) noexcept {
  if (this != &other) {
    letGo();
    slot_ = std::exchange(other.slot_, nullptr);
    word_ = other.word_;
  }
  return *this;
}

void UnfinishedFile::letGo() {
  if (slot_ == nullptr) return;
  // Fails if the file has been removed meanwhile, or is being removed by a signal handler on
  // another thread as the process ends.
  unsigned expected = word_;
  slot_->word.compare_exchange_strong(expected, withState(word_, kFree));
  slot_ = nullptr;
}

void UnfinishedFile::remove() {
  if (slot_ == nullptr) return;
  removeIfHeld(*slot_, word_);
  slot_ = nullptr;
}

void UnfinishedRecord::removeAll() {
  for (Slot& slot : slots_) {
    const unsigned word = slot.word.load();
    if ((word & kStateMask) == kHeld) removeIfHeld(slot, word);
  }
}

}  // namespace tarn
