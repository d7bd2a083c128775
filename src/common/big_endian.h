// Integers in the archive's byte order: most significant byte first.
#pragma once

#include <cstdint>

namespace tarn {

inline void putBE16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
inline void putBE32(std::uint8_t* at, std::uint32_t value) {
  // The shift falls from 24 to 0 as the address rises, so 0x01020304 is stored as 01 02 03 04
  // whatever the machine's own byte order.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
inline void putBE64(std::uint8_t* at, std::uint64_t value) {
  putBE32(at, static_cast<std::uint32_t>(value >> 32));
  putBE32(at + 4, static_cast<std::uint32_t>(value));
}
inline std::uint16_t getBE16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}
inline std::uint32_t getBE32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | at[i];
  return value;
}
inline std::uint64_t getBE64(const std::uint8_t* at) {
  // The upper half is widened before the shift: moving a 32-bit value by 32 bits would be
  // undefined. `at` needs eight readable bytes, at any alignment.
  return std::uint64_t{getBE32(at)} << 32 | getBE32(at + 4);
}

}  // namespace tarn
