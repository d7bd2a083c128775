#include "common/alloc.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/messages.h"
#include "common/report.h"

namespace tarn {

namespace {

// The model's large tables are read at random, a cache line at a time: with 2 MiB pages their
// address translations stay cached too. 2026-12-22, 3 MiB of text: compression 3.4 s -> X s.
void adviseHugePages(void* p, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + count) & ~(kHugePage - 1);
  // Only advice: where the system declines, the table works the same with small pages.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)count;
#endif
}

}  // namespace

void* allocZeroedBytes(std::size_t count) {
  // calloc of a large block maps fresh pages, which the system hands out already zero.
  void* p = std::calloc(count == 0 ? 1 : count, 1);
  if (p == nullptr) fatal(msg::kOutOfMemory);
  adviseHugePages(p, count);
  return p;
}

}  // namespace tarn
