#include "cli/signals.h"

#include <atomic>

#include "cli/progress_line.h"
#include "platform/platform.h"

namespace tarn {

namespace {

// The run's handle, for a handler on any thread.
std::atomic<tarn_handle*> runHandle{nullptr};
static_assert(std::atomic<tarn_handle*>::is_always_lock_free, "read by signal handlers");

void onEndingSignal() {
  // The library's one call that a handler may make.
  tarn_remove_unfinished(runHandle.load());
  clearProgressInHandler();
}

}  // namespace

void endRunOnSignals(tarn_handle* handle) {
  runHandle.store(handle);
  platform::onEndingSignals(onEndingSignal);
}

void removeRunUnfinished() { tarn_remove_unfinished(runHandle.load()); }

}  // namespace tarn
