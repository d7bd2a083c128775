#include "common/alloc.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace tarn {

namespace {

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

// The model's large tables are read at random, a cache line at a time: with 2 MiB pages their
// address translations stay cached too (2026-12-22, 3 MiB of text: compression 3.4 -> 2.9 s).
// A huge page is zeroed whole when first touched, though, and the few thousand lookups of a
// small file touch nearly every page of the tables. So each model has its own tables take small
// or huge pages as its job calls for (docs/performance.md), whatever advice a recycled block
// kept from its last owner. Builds that make many short-lived models (the fuzz targets) define
// TARN_SHORT_LIVED_MODELS and never advise.
//
// Advises `pages` for the large block `p` of `size` mapped bytes. Only advice: where the system
// declines, the block works the same with small pages. A collapse skips the huge pages of the
// block that nothing has touched yet, and then reports a failure, which changes nothing either.
void adviseBlock(void* p, std::size_t size, Pages pages) {
#if !defined(TARN_SHORT_LIVED_MODELS)
  platform::advisePages(p, size,
                        pages == Pages::small  ? platform::PageAdvice::small
                        : pages == Pages::huge ? platform::PageAdvice::huge
                                               : platform::PageAdvice::hugeWithTouched);
#else
  (void)p;
  (void)size;
  (void)pages;
#endif
}

// Released large blocks, kept for the next request of their size. Their pages have gone back to
// the system and read as zero again, except in the fuzz builds, which keep them as they were.
// A model holds fewer than eight large blocks, and a run may hold several models at once, each
// made and dropped on a thread of its own: the list is shared under one lock, taken a few times
// per model and never per bit. A block released while it is full goes back to the system.
struct FreeBlock {
  void* address = nullptr;
  std::size_t size = 0;
};
constexpr std::size_t kListedBlocks = 64;
std::mutex freeBlocksLock;
std::array<FreeBlock, kListedBlocks> freeBlocks;

// Returns `count` bytes; `zeroed`: they must read as zero.
void* allocBytes(std::size_t count, bool zeroed) {
  if (count >= kLargeBlock) {
    const std::size_t size = mappedSize(count);
    void* p = nullptr;
    {
      const std::lock_guard lock(freeBlocksLock);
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
    }
    if (p == nullptr) {
      p = platform::mapPages(size, kHugePage);
      if (p == nullptr) throw std::bad_alloc();
    }
    // A block to fill is touched whole at once: small pages would save nothing.
    if (!zeroed) adviseBlock(p, size, Pages::huge);
    return p;
  }
  void* const p = std::calloc(count == 0 ? 1 : count, 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* allocZeroedBytes(std::size_t count) { return allocBytes(count, true); }

void* allocBytesToFill(std::size_t count) { return allocBytes(count, false); }

void advisePages(void* p, std::size_t count, Pages pages) {
  if (count >= kLargeBlock) adviseBlock(p, mappedSize(count), pages);
}

void releaseZeroedBytes(void* p, std::size_t count) {
  if (p == nullptr) return;
  if (count >= kLargeBlock) {
    const std::size_t size = mappedSize(count);
#if !defined(TARN_SHORT_LIVED_MODELS)
    // The pages go back to the system and come back as zero pages on their next use. Small
    // models, one per fuzz input, touch all of their few large blocks: zeroing a block in place
    // when it is taken again costs less than taking every page from the system again
    // (2026-12-22, a fresh small model: 1.4 -> 0.4 ms), and a block whose owner fills it needs
    // no zeroing at all.
    platform::discardPages(p, size);
#endif
    const std::lock_guard lock(freeBlocksLock);
    for (FreeBlock& block : freeBlocks) {
      if (block.address == nullptr) {
        block = {p, size};
        return;
      }
    }
    platform::unmapPages(p, size);
    return;
  }
  std::free(p);
}

}  // namespace tarn
