// Messages to the user, worded here from what the library reports. Everything goes to standard
// output, as the user's one channel; the extract command's progress display, on standard error,
// is cleared before each message.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// A file name as messages show it: the control characters (0x01 to 0x1F and 0x7F) escaped, as
// \r, \t, \n or \xHH, so that a name can neither drive the terminal nor forge a line of output;
// every other byte as it is, so that other names show unchanged.
std::string shownName(std::string_view name);

// One byte that is no text, such as a damaged mode byte (-1, the end of the archive, counts as
// 0xFF): as shownName() shows it, and a byte from 0x80 up, which alone is no character in any
// encoding of names, as \xHH too.
std::string shownByte(int byte);

// The system's reason for the failure `error` (an errno value), for the messages that give one.
const char* reasonOf(int error);

// Prints a message from messages.h; the command goes on.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints a message from messages.h and ends the process with exit status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarn
