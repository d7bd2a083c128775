// Runs one command and ends the process.
#pragma once

#include <chrono>

#include "cli/command.h"

namespace tarn {

using Clock = std::chrono::steady_clock;

// Prints the usage text and ends the process with status 1.
[[noreturn]] void showUsage();

// Runs `command` and ends the process: status 0 when it completes, also after warnings; 1 after
// a fatal error. `start` is when the process began its work, for the timing line.
[[noreturn]] void runCommand(const Command& command, Clock::time_point start);

}  // namespace tarn
