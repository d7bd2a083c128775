// Hints to the processor, each kept only where a measurement shows its worth.
#pragma once

namespace tarn {

// Starts bringing the cache line of `address` in, for a read or write soon after.
inline void prefetch(const void* address) { __builtin_prefetch(address); }

}  // namespace tarn
