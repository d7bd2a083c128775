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

}  // namespace tarn
