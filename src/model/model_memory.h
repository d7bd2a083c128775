// The model's memory budget, from which the sizes of its large tables are derived.
#pragma once

#include <cstdint>

namespace tarn {

// Fixed by the archive format: the table sizes decide the hashes and so every prediction.
inline constexpr std::int32_t modelMemory = 1 << 27;

// The sizes of the model's large tables. Every archive is written and read with the format's
// sizes, the defaults; smaller ones give a model that behaves alike on a smaller scale (its
// predictions differ), which only tests and fuzz targets ask for.
struct ModelSizes {
  // Bytes of the context history table: a power of two, at least 64.
  std::int32_t historyTable = 2 * modelMemory;
  // The match predictor's budget: a history of half of it in bytes and a position table of an
  // eighth of it in entries. A power of two, at least 16.
  std::int32_t matchMemory = modelMemory;

  // A model of about `bytes` bytes in all, for tests: a power of two, at least 1024.
  static constexpr ModelSizes small(std::int32_t bytes) { return {bytes / 2, bytes / 2}; }
};

}  // namespace tarn
