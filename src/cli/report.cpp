#include "cli/report.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cli/process_exit.h"
#include "cli/progress_line.h"
#include "platform/platform.h"

namespace tarn {

namespace {

// A test hook, inert unless the environment sets TARN_TEST_PAUSE to message numbers from 1 up,
// separated by commas: the process stops itself (SIGSTOP; on Windows it waits for the test) just
// before each of those messages, so that a test can act on it at a known moment and then continue
// it. Nothing it prints changes.
void pauseForTest() {
  static const char* const pauses = std::getenv("TARN_TEST_PAUSE");
  if (pauses == nullptr) return;
  static std::atomic<long> messages{0};
  const long message = messages.fetch_add(1) + 1;
  for (const char* at = pauses; *at != '\0';) {
    char* end = nullptr;
    if (std::strtol(at, &end, 10) == message) platform::pauseForTest();
    at = *end != '\0' ? end + 1 : end;  // past the comma, or anything else
  }
}

}  // namespace

std::string shownName(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
    } else if (byte == '\r') {
      shown += "\\r";
    } else if (byte == '\t') {
      shown += "\\t";
    } else if (byte == '\n') {
      shown += "\\n";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return shown;
}

std::string shownByte(int byte) {
  const auto value = static_cast<unsigned char>(byte);
  if (value < 0x80) return shownName(std::string(1, static_cast<char>(value)));
  static constexpr char kHex[] = "0123456789abcdef";
  return {'\\', 'x', kHex[value >> 4], kHex[value & 15]};
}

const char* reasonOf(int error) { return platform::reasonOf(error != 0 ? error : EIO); }

namespace {

// A message, at the test's pause if it asks for one, after the progress line is cleared.
void print(const char* format, va_list args) {
  pauseForTest();
  clearProgress();
  std::vprintf(format, args);
}

}  // namespace

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print(format, args);
  va_end(args);
}

void fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print(format, args);
  va_end(args);
  exitProcess(1);
}

}  // namespace tarn
