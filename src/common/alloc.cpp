#include "common/alloc.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/messages.h"
#include "common/report.h"

namespace tarn {

namespace {

#if defined(__linux__)

// Blocks from this size up are mapped from the system directly.
constexpr std::size_t kLargeBlock = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{1} << 21;

// A large block is mapped in whole huge pages, aligned to them, so that huge pages can cover all
// of it: the order-1 refiner's 1.5 MiB of knots held no aligned 2 MiB page and stayed on small
// ones, whose translations its reads, spread over the whole table, kept missing (2026-12-22,
// with the knots on a huge page from the start, see allocBytes: decoding 4 MiB of x86 code
// 3.37 -> 3.26 s; docs/performance.md). The tail past the block is never touched until its huge
// page is.
std::uintptr_t roundUpToHugePage(std::uintptr_t n) {
  return (n + kHugePage - 1) & ~(kHugePage - 1);
}
std::size_t mappedSize(std::size_t count) { return roundUpToHugePage(count); }

// `size` bytes, a multiple of kHugePage, aligned to kHugePage; MAP_FAILED where the system has
// none.
void* mapAligned(std::size_t size) {
  void* const raw =
      mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return MAP_FAILED;
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = roundUpToHugePage(first);
  if (start > first) munmap(raw, start - first);
  const std::uintptr_t tail = first + kHugePage - start;  // what is left past start + size
  if (tail > 0) munmap(reinterpret_cast<void*>(start + size), tail);
  return reinterpret_cast<void*>(start);
}

// The model's large tables are read at random, a cache line at a time: with 2 MiB pages their
// address translations stay cached too (2026-12-22, 3 MiB of text: compression 3.4 -> 2.9 s).
// A huge page is zeroed whole when first touched, though, and the few thousand lookups of a
// small file touch nearly every page of the tables. So large blocks start with small pages, and
// useHugePages() turns the rest of them over to huge ones once a run has coded enough to gain
// from them (docs/performance.md). Builds that make many short-lived models (the fuzz targets)
// define TARN_SHORT_LIVED_MODELS and never do.
void adviseHugePages(void* p, std::size_t count, bool collapse) {
#if defined(MADV_HUGEPAGE) && !defined(TARN_SHORT_LIVED_MODELS)
  const std::uintptr_t begin = roundUpToHugePage(reinterpret_cast<std::uintptr_t>(p));
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + count) & ~(kHugePage - 1);
  // Only advice: where the system declines, the table works the same with small pages. The
  // pages already touched move over too, where the system can (MADV_COLLAPSE, Linux 6.1 on).
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#if defined(MADV_COLLAPSE)
    if (collapse) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_COLLAPSE);
#else
    (void)collapse;
#endif
  }
#else
  (void)p;
  (void)count;
  (void)collapse;
#endif
}

// Released large blocks, kept for the next request of their size. Their pages have gone back to
// the system and read as zero again, except in the fuzz builds, which keep them as they were.
// A model holds fewer than eight large blocks, and a run may hold several models at once, each
// made and dropped on a thread of its own: the lists are shared under one lock, taken a few
// times per model and never per bit.
struct FreeBlock {
  void* address = nullptr;
  std::size_t size = 0;
};
constexpr std::size_t kListedBlocks = 64;
std::mutex blockListsLock;
std::array<FreeBlock, kListedBlocks> freeBlocks;
// Large blocks in use, for useHugePages().
std::array<FreeBlock, kListedBlocks> liveBlocks;

#endif

thread_local bool allocationMayFail = false;

[[noreturn]] void refused() {
  if (allocationMayFail) throw std::bad_alloc();
  fatal(msg::kOutOfMemory);
}

// Returns `count` bytes; `zeroed`: they must read as zero.
void* allocBytes(std::size_t count, bool zeroed) {
#if defined(__linux__)
  if (count >= kLargeBlock) {
    const std::size_t size = mappedSize(count);
    void* p = nullptr;
    const std::lock_guard lock(blockListsLock);
    for (FreeBlock& block : freeBlocks) {
      if (block.address != nullptr && block.size == size) {
        p = std::exchange(block.address, nullptr);
#if defined(TARN_SHORT_LIVED_MODELS)
        // Released blocks keep what their last owner wrote.
        if (zeroed) std::memset(p, 0, count);
#endif
        break;
      }
    }
    if (p == nullptr) {
      p = mapAligned(size);
      if (p == MAP_FAILED) refused();
      // A block to fill is touched whole at once: small pages would save nothing.
      if (!zeroed) adviseHugePages(p, size, false);
    }
    for (FreeBlock& block : liveBlocks) {
      if (block.address == nullptr) {
        block = {p, size};
        break;
      }
    }
    return p;
  }
#endif
  (void)zeroed;
  void* const p = std::calloc(count == 0 ? 1 : count, 1);
  if (p == nullptr) refused();
  return p;
}

}  // namespace

AllocationMayFail::AllocationMayFail() : before_(std::exchange(allocationMayFail, true)) {}
AllocationMayFail::~AllocationMayFail() { allocationMayFail = before_; }

void* allocZeroedBytes(std::size_t count) { return allocBytes(count, true); }

void* allocBytesToFill(std::size_t count) { return allocBytes(count, false); }

void useHugePages(bool touched) {
#if defined(__linux__)
  const std::lock_guard lock(blockListsLock);
  for (const FreeBlock& block : liveBlocks) {
    if (block.address != nullptr) adviseHugePages(block.address, block.size, touched);
  }
#else
  (void)touched;
#endif
}

void releaseZeroedBytes(void* p, std::size_t count) {
  if (p == nullptr) return;
#if defined(__linux__)
  if (count >= kLargeBlock) {
    const std::size_t size = mappedSize(count);
    const std::lock_guard lock(blockListsLock);
    for (FreeBlock& block : liveBlocks) {
      if (block.address == p) block = {};
    }
#if !defined(TARN_SHORT_LIVED_MODELS)
    // The pages go back to the system and come back as zero pages on their next use. Small
    // models, one per fuzz input, touch all of their few large blocks: zeroing a block in place
    // when it is taken again costs less than taking every page from the system again
    // (2026-12-22, a fresh small model: 1.4 -> 0.4 ms), and a block whose owner fills it needs
    // no zeroing at all.
    madvise(p, size, MADV_DONTNEED);
#endif
    for (FreeBlock& block : freeBlocks) {
      if (block.address == nullptr) {
        block = {p, size};
        return;
      }
    }
    munmap(p, size);
    return;
  }
#else
  (void)count;
#endif
  std::free(p);
}

}  // namespace tarn
