#include "model/history_table.h"

namespace tarn {

HistoryTable::HistoryTable(std::int32_t size)
    : memory_(allocZeroed<BitState>(static_cast<std::size_t>(size) + 2 * kGroupSize)), size_(size) {
  assert(size >= kGroupSize && (size & (size - 1)) == 0);
  // The first multiple of 64 strictly above the start, so every group is one cache line.
  const auto start = reinterpret_cast<std::uintptr_t>(memory_.get());
  data_ = memory_.get() + (kGroupSize - (start & (kGroupSize - 1)));
}

}  // namespace tarn
