// CRC-32C (the Castagnoli polynomial), the check of every byte of a format 2 archive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn {

// The reflected polynomial 0x1EDC6F41: the CRC starts from all ones, takes the bytes' bits
// least significant first and is inverted at the end. "123456789" gives 0xE3069283.
inline constexpr std::uint32_t kCrc32cPolynomial = 0x82F63B78;

// Carries a running CRC over `count` more bytes: `crc` is the value of the bytes before them (0
// for none), and the result that of them all, so that a body may be checked piece by piece. Uses
// the processor's crc32 instruction where it has one (checked once, at run time), and tables
// otherwise; both give the same values.
std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t count);

inline std::uint32_t crc32c(const std::uint8_t* data, std::size_t count) {
  return crc32c(0, data, count);
}

// The portable path alone, for the test that compares the two.
std::uint32_t crc32cTables(std::uint32_t crc, const std::uint8_t* data, std::size_t count);

}  // namespace tarn
