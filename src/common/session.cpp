/*
 * Feeds the progress callback from whichever reader, writer or counter is tracked, and turns a
 * cancel request into a thrown Failure.
 */
#include "common/session.h"

namespace tarn {

Session::Session() : unfinished_(std::make_unique<UnfinishedRecord>()) {}

void Session::poll() {
  // Reset first, since the calls below can throw.
  progressCountdown = kProgressPollBytes;
  checkCancel();
  if (progress_ == nullptr) return;
  tarn_progress figures{};
  figures.archive_read = coded_ != nullptr     ? coded_->load(std::memory_order_relaxed)
                         : archive_ != nullptr ? archive_->position()
                                               : 0;
  figures.archive_size = archiveSize_;
  figures.written = written_ != nullptr
                        ? written_->position()
                        : writtenBefore_ + (output_ != nullptr ? output_->position() : 0);
  if (progress_(progressUser_, &figures) != 0) {
    cancel();
    checkCancel();
  }
}

void Session::trackOutput(const ByteWriter* output) {
  // After finished outputs of 100 and 50 bytes, position 20 in the third reports 170.
  if (output_ != nullptr) writtenBefore_ += output_->position();
  output_ = output;
}

}  // namespace tarn
