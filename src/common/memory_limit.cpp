#include "common/memory_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tarn {

namespace {

// A "Name:  123 kB" line of a /proc file, in bytes; -1 if not there.
std::int64_t procKilobytes(const char* path, const char* name) {
  std::FILE* const file = std::fopen(path, "r");
  if (file == nullptr) return -1;
  char line[256];
  std::int64_t bytes = -1;
  const std::size_t length = std::strlen(name);
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long long kilobytes = 0;
    if (std::strncmp(line, name, length) == 0 &&
        std::sscanf(line + length, " %lld", &kilobytes) == 1) {
      bytes = static_cast<std::int64_t>(kilobytes) * 1024;
      break;
    }
  }
  std::fclose(file);
  return bytes;
}

}  // namespace

std::int64_t memoryLeft(std::int64_t reserve) {
  std::int64_t left = INT64_MAX;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::int64_t used =
        std::max<std::int64_t>(procKilobytes("/proc/self/status", "VmSize:"), 0);
    left = static_cast<std::int64_t>(limit.rlim_cur) - used - reserve;
  }
  const std::int64_t available = procKilobytes("/proc/meminfo", "MemAvailable:");
  if (available >= 0) left = std::min(left, available - reserve);
  return std::max<std::int64_t>(left, 0);
}

int threadsThatFit(int wanted, std::int64_t reserve) {
  int threads = wanted;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const std::int64_t used =
        std::max<std::int64_t>(procKilobytes("/proc/self/status", "VmSize:"), 0);
    const std::int64_t left = static_cast<std::int64_t>(limit.rlim_cur) - used - reserve;
    threads = std::min<std::int64_t>(threads, left / kThreadAddressSpace);
  }
  const std::int64_t available = procKilobytes("/proc/meminfo", "MemAvailable:");
  if (available >= 0)
    threads = std::min<std::int64_t>(threads, (available - reserve) / kThreadMemory);
  return std::max(threads, 1);
}

}  // namespace tarn
