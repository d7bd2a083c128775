// Hints to the processor, each kept only where a measurement shows its worth.
#pragma once

namespace tarn {

// Starts bringing in the cache line of `address`, to be read soon.
inline void prefetchForRead(const void* address) { __builtin_prefetch(address, 0); }

// Starts bringing in the cache line of `address` to be written soon, taking it from any other
// core that holds it.
inline void prefetchForWrite(void* address) { __builtin_prefetch(address, 1); }

}  // namespace tarn
