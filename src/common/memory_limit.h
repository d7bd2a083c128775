// How many models a run can hold at once, from the limits the system sets it.
#pragma once

#include <cstdint>

namespace tarn {

// What each thread of a run that codes segments on threads takes at most. Resident: one model
// (about 386 MiB touched at most) with a segment's input and body; address space besides: the
// thread's stack and the C library's arena for it.
inline constexpr std::int64_t kThreadMemory = std::int64_t{420} << 20;
inline constexpr std::int64_t kThreadAddressSpace = std::int64_t{500} << 20;

// What the thread that runs such a command keeps for itself: the segment it reads ahead, its
// buffers and the program.
inline constexpr std::int64_t kCallerMemory = std::int64_t{100} << 20;

// `wanted`, or fewer, down to 1: as many threads as fit both in the address space left under
// RLIMIT_AS and in the memory the system has available (MemAvailable of /proc/meminfo), with
// `reserve` bytes of either kept for the thread that runs the command.
int threadsThatFit(int wanted, std::int64_t reserve);

// The bytes left both in the address space under RLIMIT_AS and in the memory the system has
// available, less `reserve`; at least 0, and INT64_MAX where the system tells neither.
std::int64_t memoryLeft(std::int64_t reserve);

}  // namespace tarn
