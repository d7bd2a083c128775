// Zero-filled tables and buffers, owned by the component that asked for them.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

namespace tarn {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// An array from allocZeroed; freed with its owner, so that a test or a fuzz run can build and
// drop whole models. The program itself keeps every one until it ends.
template <class T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

// Returns `count` zero bytes, or prints "Out of memory" and ends the process with status 1.
// Large requests come straight from the system as untouched zero pages, so a table costs memory
// only where it is used.
void* allocZeroedBytes(std::size_t count);

// Requires: T is an integer type (zero bytes are a valid, zero value).
template <class T>
ZeroedArray<T> allocZeroed(std::size_t count) {
  static_assert(std::is_integral_v<T>);
  return ZeroedArray<T>(static_cast<T*>(allocZeroedBytes(count * sizeof(T))));
}

}  // namespace tarn
