#include "common/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tarn {

namespace {

// Eight tables, for eight bytes at a time: kTables[k][b] is the CRC of byte b followed by k zero
// bytes.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr Tables kTables = [] {
  Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kCrc32cPolynomial & (0u - (crc & 1)));
    tables[0][b] = crc;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t before = tables[k - 1][b];
      tables[k][b] = (before >> 8) ^ tables[0][before & 0xFF];
    }
  }
  return tables;
}();

// On the inverted value, as both paths carry it.
std::uint32_t updateTables(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
  for (; count >= 8; count -= 8, data += 8) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, data, 4);
    std::memcpy(&high, data + 4, 4);
    // Little-endian loads: the first byte of the data is the lowest of `low`.
    if constexpr (std::endian::native == std::endian::big) {
      low = __builtin_bswap32(low);
      high = __builtin_bswap32(high);
    }
    low ^= crc;
    crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
          kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
  }
  for (; count > 0; --count, ++data) crc = (crc >> 8) ^ kTables[0][(crc ^ *data) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// The release build runs on any x86-64, whose first processors lack the instruction: it is
// compiled for this one function and called only where the processor says it has it.
[[gnu::target("sse4.2")]] std::uint32_t updateInstruction(std::uint32_t crc,
                                                          const std::uint8_t* data,
                                                          std::size_t count) {
  std::uint64_t wide = crc;
  for (; count >= 8; count -= 8, data += 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    wide = _mm_crc32_u64(wide, word);
  }
  crc = static_cast<std::uint32_t>(wide);
  for (; count > 0; --count, ++data) crc = _mm_crc32_u8(crc, *data);
  return crc;
}

const bool hasInstruction = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t crc32cTables(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
  return ~updateTables(~crc, data, count);
}

std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t count) {
#if defined(__x86_64__)
  if (hasInstruction) return ~updateInstruction(~crc, data, count);
#endif
  return crc32cTables(crc, data, count);
}

}  // namespace tarn
