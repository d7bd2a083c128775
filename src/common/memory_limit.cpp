/*
 * Turns the system's two limits into a byte budget or a thread count, the tighter limit winning; a
 * negative answer means unknown and is skipped.
 */
#include "common/memory_limit.h"

#include <algorithm>
#include <cstdint>

#include "platform/platform.h"

namespace tarn {

std::int64_t memoryLeft(std::int64_t reserve) {
  std::int64_t left = INT64_MAX;
  if (const std::int64_t space = platform::addressSpaceLeft(); space >= 0) left = space - reserve;
  if (const std::int64_t available = platform::availableMemory(); available >= 0) {
    left = std::min(left, available - reserve);
  }
  return std::max<std::int64_t>(left, 0);
}

int threadsThatFit(int wanted, std::int64_t reserve) {
  std::int64_t threads = wanted;
  if (const std::int64_t left = platform::addressSpaceLeft(); left >= 0) {
    // Rounds down: 1,700 MiB left less a 100 MiB reserve gives 1,600 / 500 = 3 threads.
    threads = std::min<std::int64_t>(threads, (left - reserve) / kThreadAddressSpace);
  }
  if (const std::int64_t available = platform::availableMemory(); available >= 0) {
    threads = std::min<std::int64_t>(threads, (available - reserve) / kThreadMemory);
  }
  // A reserve larger than what is left makes the quotient zero or negative; one thread still runs.
  return static_cast<int>(std::max<std::int64_t>(threads, 1));
}

}  // namespace tarn
