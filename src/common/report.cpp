#include "common/report.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/process_exit.h"
#include "common/progress.h"

namespace tarn {

namespace {

// A test hook, inert unless the environment sets TARN_TEST_PAUSE to message numbers from 1 up,
// separated by commas: the process stops itself (SIGSTOP) just before each of those messages, so
// that a test can act on it at a known moment and then continue it. Nothing it prints changes.
void pauseForTest() {
  static const char* const pauses = std::getenv("TARN_TEST_PAUSE");
  if (pauses == nullptr) return;
  static std::atomic<long> messages{0};
  const long message = messages.fetch_add(1) + 1;
  for (const char* at = pauses; *at != '\0';) {
    char* end = nullptr;
    if (std::strtol(at, &end, 10) == message) std::raise(SIGSTOP);
    at = *end != '\0' ? end + 1 : end;  // past the comma, or anything else
  }
}

}  // namespace

void say(const char* format, ...) {
  pauseForTest();
  clearProgress();
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void fatal(const char* format, ...) {
  pauseForTest();
  clearProgress();
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  exitProcess(1);
}

}  // namespace tarn
