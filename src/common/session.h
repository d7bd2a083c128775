// What one handle of the library holds for its runs, apart from their files and models: the
// callbacks that hear of its events and progress, the request to cancel, and the record of the
// files it has created and not finished. Nothing here is shared with another handle, so handles
// on separate threads never meet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/byte_stream.h"
#include "common/failure.h"
#include "common/tarn_api.h"
#include "common/unfinished_file.h"

namespace tarn {

class Session {
 public:
  // The byte loops count what they produce; every kProgressPollBytes bytes they call poll(),
  // which checks for a cancel and tells the progress callback. The per-byte cost is one
  // subtraction and one test.
  static constexpr std::int32_t kProgressPollBytes = 1 << 14;

  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void setEvents(tarn_event_fn callback, void* user) {
    events_ = callback;
    eventsUser_ = user;
  }
  void setProgress(tarn_progress_fn callback, void* user) {
    progress_ = callback;
    progressUser_ = user;
  }

  // Tells the event callback, checking for a cancel before and after: events come once per
  // entry, block or input skipped, so a cancel is seen at least that often, and one that the
  // callback asks for ends the run before anything after the event (format 2 names a file just
  // after its entry's event).
  void report(const tarn_event& event) {
    checkCancel();
    if (events_ == nullptr) return;
    events_(eventsUser_, &event);
    checkCancel();
  }

  std::int32_t progressCountdown = kProgressPollBytes;
  void countProgress(std::int32_t bytes) {
    progressCountdown -= bytes;
    if (progressCountdown <= 0) [[unlikely]]
      poll();
  }
  // Checks for a cancel and tells the progress callback, which may ask for one. Cheap enough to
  // call once per entry.
  void poll();

  // What the progress figures are read from: the archive read and its size (negative: not
  // known), the archive written, the file now being extracted (null: none; the one before must
  // still be open, its bytes are added to the total now).
  void trackArchive(const ByteReader* archive, std::int64_t size) {
    archive_ = archive;
    archiveSize_ = size;
  }
  void trackWritten(const ByteWriter* archive) { written_ = archive; }
  // A writer whose archive grows a segment at a time: the input bytes its threads have coded,
  // given as archive_read (null: none), and with `total` the bytes there are to code, given as
  // archive_size (negative: not known).
  void trackCoded(const std::atomic<std::int64_t>* coded) { coded_ = coded; }
  void trackCoded(const std::atomic<std::int64_t>* coded, std::int64_t total) {
    coded_ = coded;
    archiveSize_ = total;
  }
  void trackOutput(const ByteWriter* output);

  // Any thread.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  void checkCancel() const {
    if (cancelled_.load(std::memory_order_relaxed)) [[unlikely]]
      throw Failure{TARN_E_CANCELED};
  }

  UnfinishedRecord& unfinished() { return *unfinished_; }

 private:
  tarn_event_fn events_ = nullptr;
  void* eventsUser_ = nullptr;
  tarn_progress_fn progress_ = nullptr;
  void* progressUser_ = nullptr;
  const ByteReader* archive_ = nullptr;
  std::int64_t archiveSize_ = -1;
  const ByteWriter* written_ = nullptr;
  const std::atomic<std::int64_t>* coded_ = nullptr;
  const ByteWriter* output_ = nullptr;
  std::int64_t writtenBefore_ = 0;  // by the outputs before output_
  std::atomic<bool> cancelled_{false};
  // Its own block: a signal handler reads it, and it is large (a path per file).
  std::unique_ptr<UnfinishedRecord> unfinished_;
};

}  // namespace tarn
