// Hints to the processor, each kept only where a measurement shows its worth.
//
// A function that does nothing but prefetch looks free of effects to the compiler, which then
// drops calls to it: these, and every function built only of them, are always inlined.
#pragma once

namespace tarn {

// Starts bringing in the cache line of `address`, to be read soon.
[[gnu::always_inline]] inline void prefetchForRead(const void* address) {
  __builtin_prefetch(address, 0);
}

// Starts bringing in the cache line of `address` to be written soon, taking it from any other
// core that holds it.
[[gnu::always_inline]] inline void prefetchForWrite(void* address) {
  __builtin_prefetch(address, 1);
}

// Writes the byte at `address` back unchanged, so that the first touch of a fresh page is a write.
// A page of fresh zeroed memory that is read first maps the shared zero page, and the write that
// follows faults a second time to get a page of its own: a table that reads before it writes
// pays two faults for each page it touches where one would do.
[[gnu::always_inline]] inline void touchForWrite(void* address) {
#if defined(__x86_64__) || defined(__i386__)
  // Not locked: only this thread uses the byte, and the write must merely take place.
  asm volatile("orb $0, %0" : "+m"(*static_cast<unsigned char*>(address)));
#else
  __atomic_fetch_or(static_cast<unsigned char*>(address), 0, __ATOMIC_RELAXED);
#endif
}

// Whether the fresh pages of a table are still small ones: while they are, touch() writes before
// the table reads, which saves a fault a page (2026-12-22, a 1 KB file: 12,365 -> 6,480 page
// faults); on huge pages the write would only cost time. A plain flag, read on the per-bit path:
// only the thread that uses the table may change it, as an atomic one would cost the
// optimisations the compiler makes around it (docs/performance.md).
class SmallPages {
 public:
  [[gnu::always_inline]] void touch(void* address) const {
    if (small_) [[unlikely]]
      touchForWrite(address);
  }
  void becameHuge() { small_ = false; }

 private:
  bool small_ = true;
};

}  // namespace tarn
