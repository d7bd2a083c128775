// The bit histories of the hashed contexts.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "common/alloc.h"
#include "common/hints.h"
#include "model/state_table.h"

namespace tarn {

// Owns `size` bytes (a power of two, at least 64) of 16-byte buckets. A bucket holds the states
// of one nibble of one context value: byte 0 is a check byte (the top 8 bits of the value's hash),
// bytes 1..15 one bit-history state per prefix of the nibble:
//
//   byte 1        no bit of the nibble known yet
//   bytes 2..3    after the first bit b1:        2 + b1
//   bytes 4..7    after two bits:                4 + b1 + 2*b2
//   bytes 8..15   after three bits:              8 + b1 + 2*b2 + 4*b3
//
// Four buckets form a 64-byte group, aligned to 64 in memory, and a lookup touches only the group
// of its home bucket. The table never grows: a value that finds no bucket claims one, and the
// state of byte 1 is a bucket's priority to stay. Every byte of a bucket, the check byte too, is
// held as a BitState.
class HistoryTable {
 public:
  static constexpr int kBucketSize = 16;
  static constexpr int kGroupSize = 64;

  explicit HistoryTable(std::int32_t size);

  // Spreads a context value over all 32 bits; the home bucket uses the low bits, the check byte
  // the top 8.
  static std::uint32_t hash(std::uint32_t v) {
    std::uint32_t h = v * 123456791u;
    h = (h << 16) | (h >> 16);
    return h * 234567891u;
  }

  // The offset of the home bucket of the value whose hash is `h`; its group is the four buckets
  // around it.
  std::uint32_t homeOf(std::uint32_t h) const {
    return (h << 4) & static_cast<std::uint32_t>(size_ - kBucketSize);
  }

  // Starts fetching the group that a lookup of the value whose hash is `h` will touch.
  [[gnu::always_inline]] void prefetchGroup(std::uint32_t h) const {
    prefetchForRead(data_ + (homeOf(h) & ~static_cast<std::uint32_t>(kGroupSize - 1)));
  }

  // Finds or claims the bucket of `value` and returns its byte 1, the nibble's first state.
  [[gnu::always_inline]] BitState* lookup(std::uint32_t value) { return lookupHashed(hash(value)); }

  // The same for the value whose hash is `h`, for a caller that has worked the hash out ahead.
  [[gnu::always_inline]] BitState* lookupHashed(std::uint32_t h) {
    const std::uint32_t home = homeOf(h);
    const auto check = BitState{static_cast<std::uint8_t>(h >> 24)};
    BitState* const t = data_;
    smallPages_.touch(t + home);
    if (t[home] == check) return t + home + 1;
    if (t[home ^ 16] == check) return t + (home ^ 16) + 1;
    if (t[home ^ 32] == check) return t + (home ^ 32) + 1;
    // Claim: the home bucket unless a probed neighbour has a lower priority, in which case the
    // lower of home^16 and home^32 (home^16 on a tie); and home gives way to home^48, the one
    // bucket of the group this value never probes, if that one's priority is lower still.
    const auto priority = [t](std::uint32_t bucket) { return number(t[bucket + 1]); };
    std::uint32_t candidate = home;
    if (priority(home) > priority(home ^ 16) || priority(home) > priority(home ^ 32)) {
      candidate = home ^ 16;
    }
    if (priority(candidate) > priority(candidate ^ 48)) candidate ^= 48;
    std::fill_n(t + candidate, kBucketSize, BitState{});
    t[candidate] = check;
    return t + candidate + 1;
  }

  // Has the table take `pages` from now on; any thread may ask.
  void usePages(Pages pages) const { advisePages(memory_, pages); }
  // The table is on huge pages from now on: for the thread that uses it.
  void pagesBecameHuge() { smallPages_.becameHuge(); }

  BitState* data() const { return data_; }
  std::int32_t size() const { return size_; }

 private:
  ZeroedArray<BitState> memory_;
  BitState* data_;
  std::int32_t size_;
  SmallPages smallPages_;
};

}  // namespace tarn
