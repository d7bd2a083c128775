/*
 * Takes the thread count from TARN_THREADS, read again on each call, or else from a fallback based
 * on the usable cores.
 */
#include "cli/thread_count.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/cores.h"
#include "common/messages.h"

namespace tarn {

std::optional<int> parseThreadCount(const std::string& value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // Saturates: a count beyond what the pipeline can use is as good as its most.
  int count = 0;
  // Capping at 1048576 after each digit keeps the next step, at most 10485769, within int.
  for (const char c : value) count = std::min(count * 10 + (c - '0'), 1 << 20);
  // Refuses "000" as well as "0", while "007" gives 7.
  if (count == 0) return std::nullopt;
  return count;
}

namespace {

int threadsOr(int fallback) {
  const char* const value = std::getenv("TARN_THREADS");
  if (value == nullptr) return fallback;
  if (const std::optional<int> count = parseThreadCount(value)) return *count;
  // A variable set to an empty string also ends up here.
  std::fprintf(stderr, msg::kBadThreadCount, value, fallback);
  return fallback;
}

}  // namespace

int compressionThreads() { return threadsOr(std::min(kDefaultThreads, usableCores())); }

int segmentThreads() { return threadsOr(usableCores()); }

}  // namespace tarn
