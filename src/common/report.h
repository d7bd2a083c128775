// Messages to the user. Everything goes to standard output, as the user's one channel; the
// extract command's progress display, on standard error, is cleared before each message.
#pragma once

namespace tarn {

// Prints a message from messages.h; the command goes on.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a message from messages.h and ends the process with exit status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarn
