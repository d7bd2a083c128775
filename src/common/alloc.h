// Zero-filled tables and buffers, owned by the component that asked for them.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace tarn {

// While one lives on a thread, an allocation of that thread that the system refuses throws
// std::bad_alloc instead of ending the process: a command that makes one model per thread makes
// them under it, and runs on as many as it could make.
class AllocationMayFail {
 public:
  AllocationMayFail();
  ~AllocationMayFail();
  AllocationMayFail(const AllocationMayFail&) = delete;
  AllocationMayFail& operator=(const AllocationMayFail&) = delete;

 private:
  bool before_;
};

// Returns `count` zero bytes, or prints "Out of memory" and ends the process with status 1.
// Large requests come straight from the system as untouched zero pages, so a table costs memory
// only where it is used.
void* allocZeroedBytes(std::size_t count);

// The same as allocZeroedBytes for an owner that writes every byte before it reads any: builds for
// the fuzz targets may then hand out a recycled block as its last owner left it.
void* allocBytesToFill(std::size_t count);

// The pages a large zeroed block is to take from here on.
enum class Pages {
  small,            // 4 KiB pages, for a job that touches few of its entries
  huge,             // 2 MiB pages, for a job that reads its tables long enough to gain from them
  hugeWithTouched,  // huge, and the small pages used so far copied over to huge ones
};

// Has the block `p` of allocZeroedBytes(count) take `pages`; a block under 1 MiB (from calloc) is
// left as it is. It acts on that block alone, so each owner decides for its own tables, whatever
// other models the process holds on other threads. Only advice: where the system declines,
// everything works the same.
void advisePages(void* p, std::size_t count, Pages pages);

// Gives back a block of allocZeroedBytes. A large block's pages go back to the system, but its
// addresses are kept for the next request of the same size, which then finds them zero again:
// a test run that builds model after model pays only for the pages each one touched. Builds for
// the fuzz targets, whose small models touch all of theirs, keep the pages and zero them when the
// block is taken again by allocZeroedBytes.
void releaseZeroedBytes(void* p, std::size_t count);

struct ZeroedDeleter {
  std::size_t bytes = 0;
  void operator()(void* p) const { releaseZeroedBytes(p, bytes); }
};

// An array from allocZeroed, released with its owner. The program itself keeps every one until
// it ends.
template <class T>
using ZeroedArray = std::unique_ptr<T[], ZeroedDeleter>;

// An array of `count` T from `allocate` (allocZeroedBytes or allocBytesToFill).
// Requires: T is an integer or enumeration type (zero bytes are a valid, zero value).
template <class T>
ZeroedArray<T> allocArray(std::size_t count, void* (*allocate)(std::size_t)) {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T>);
  const std::size_t bytes = count * sizeof(T);
  return ZeroedArray<T>(static_cast<T*>(allocate(bytes)), ZeroedDeleter{bytes});
}

template <class T>
void advisePages(const ZeroedArray<T>& array, Pages pages) {
  advisePages(array.get(), array.get_deleter().bytes, pages);
}

template <class T>
ZeroedArray<T> allocZeroed(std::size_t count) {
  return allocArray<T>(count, allocZeroedBytes);
}

// An array from allocBytesToFill: its owner writes every element before reading any.
template <class T>
ZeroedArray<T> allocToFill(std::size_t count) {
  return allocArray<T>(count, allocBytesToFill);
}

}  // namespace tarn
