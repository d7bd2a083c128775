// The files that this run has created and not finished yet, under a name: the archive while the
// create command writes it, and the hidden names of files being extracted where the file system
// cannot make them without one. A fatal error or a signal that ends the run removes them, so that
// nothing the run cut short stays behind. Only those very files are removed: a name that has come
// to refer to another file since keeps it.
//
// Each handle of the library keeps its own record, with room for kMaxUnfinished files at once,
// held from any thread: an extraction that writes several files at a time holds each of them. It
// is plain memory, so that a signal handler can read it.
#pragma once

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace tarn {

// Unfinished files held at once, at most.
inline constexpr int kMaxUnfinished = 64;

// The files of one handle that are held as unfinished. What a signal handler needs to find a
// file again: plain memory, written while its slot is `filling` and published by making it
// `held`. Whoever moves a slot from `held` to `removing` owns it until it is `free` again, so a
// removal and a letting go never meet. The state word counts the slot's uses above its two state
// bits, so that a hold whose file was removed by removeAll() cannot let go of the slot's next
// file.
class UnfinishedRecord {
 public:
  UnfinishedRecord() = default;
  UnfinishedRecord(const UnfinishedRecord&) = delete;
  UnfinishedRecord& operator=(const UnfinishedRecord&) = delete;

  // Removes every unfinished file whose name still leads to it, and forgets them. Safe in a
  // signal handler, on any thread: no lock, no allocation.
  void removeAll();

 private:
  friend class UnfinishedFile;
  // The longest name a slot holds, with its terminating zero.
  static constexpr std::size_t kNameBytes = 4096;
  struct Slot {
    std::atomic<unsigned> word{0};
    platform::Handle::Native folder;
    char name[kNameBytes];
    platform::FileId id;
  };
  Slot slots_[kMaxUnfinished];
};

// The hold on one unfinished file: while it lasts, a failed run or an ending signal removes the
// file. Letting go of it (or destroying it) leaves the file where it is.
class UnfinishedFile {
 public:
  UnfinishedFile() = default;
  // Holds, in `record`, the open `file`, just created by this run as `name` in `folder`, which
  // must stay open while it is held. Holds nothing if the record is full or the name longer than
  // a slot holds; held() tells.
  UnfinishedFile(UnfinishedRecord& record, const platform::Handle& folder, const std::string& name,
                 const platform::Handle& file);
  UnfinishedFile(UnfinishedFile&& other) noexcept;
  UnfinishedFile& operator=(UnfinishedFile&& other) noexcept;
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  ~UnfinishedFile() { letGo(); }

  bool held() const { return slot_ != nullptr; }
  // The file is complete, or no longer under that name: from now on it stays.
  void letGo();
  // Removes the file now, if its name still leads to it, and lets go.
  void remove();

 private:
  UnfinishedRecord::Slot* slot_ = nullptr;
  unsigned word_ = 0;  // the slot's state word while this holds it
};

// While one lives, the signals that end a run wait on this thread, so that a handler that removes
// a handle's unfinished files never runs between a file's creation and its hold: create, hold,
// then let it go. It only holds them back for that moment; the library installs no handler.
using SignalsHeldBack = platform::EndingSignalsHeld;

}  // namespace tarn
