#include "common/memory_limit.h"

#include <algorithm>

#include "platform/platform.h"

namespace tarn {

int threadsThatFit(int wanted, std::int64_t reserve) {
  std::int64_t threads = wanted;
  if (const std::int64_t left = platform::addressSpaceLeft(); left >= 0) {
    threads = std::min<std::int64_t>(threads, (left - reserve) / kThreadAddressSpace);
  }
  if (const std::int64_t available = platform::availableMemory(); available >= 0) {
    threads = std::min<std::int64_t>(threads, (available - reserve) / kThreadMemory);
  }
  return static_cast<int>(std::max<std::int64_t>(threads, 1));
}

}  // namespace tarn
