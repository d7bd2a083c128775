#include "cli/signals.h"

#include <signal.h>

#include <atomic>

#include "cli/progress_line.h"

namespace tarn {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The run's handle, for a handler on any thread.
std::atomic<tarn_handle*> runHandle{nullptr};
static_assert(std::atomic<tarn_handle*>::is_always_lock_free, "read by signal handlers");

void onEndingSignal(int signal) {
  // The library's one call that a handler may make.
  tarn_remove_unfinished(runHandle.load());
  clearProgressInHandler();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Blocked until the handler returns; then, with the default action, it ends the process.
  raise(signal);
}

}  // namespace

void endRunOnSignals(tarn_handle* handle) {
  runHandle.store(handle);
  // A write past the file-size limit (ulimit -f) fails then with the system's reason ("File too
  // large"), reported and cleaned up as any failed write, instead of killing the run unannounced.
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = onEndingSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : kEndingSignals) sigaddset(&action.sa_mask, signal);  // one at a time
  action.sa_flags = SA_RESTART;
  for (const int signal : kEndingSignals) {
    struct sigaction before {};
    if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
}

void removeRunUnfinished() { tarn_remove_unfinished(runHandle.load()); }

}  // namespace tarn
