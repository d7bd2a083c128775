// The model's memory budget, from which the sizes of its large tables are derived.
#pragma once

#include <cstdint>

namespace tarn {

// Fixed by the archive format: the table sizes decide the hashes and so every prediction.
inline constexpr std::int32_t modelMemory = 1 << 27;

}  // namespace tarn
