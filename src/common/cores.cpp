/*
 * Counts the CPUs in the calling thread's affinity mask; a failed query yields 1.
 */
#include "common/cores.h"

#include <sched.h>

#include <algorithm>

namespace tarn {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace tarn
