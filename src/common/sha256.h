// SHA-256, the 256-bit hash that names each chunk of a format 3 archive's input, so that a chunk
// met again is stored once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarn {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The hash of a message given in pieces, as FIPS 180-4 defines it: eight 32-bit words, 64 rounds
// a 64-byte block, the message padded with a 1 bit, zeros and its length in bits.
class Sha256 {
 public:
  Sha256();
  void update(const std::uint8_t* data, std::size_t count);
  // The digest of every byte given; the object is then spent.
  Sha256Digest finish();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t filled_ = 0;
  std::uint64_t length_ = 0;  // bytes given so far
};

inline Sha256Digest sha256(const std::uint8_t* data, std::size_t count) {
  Sha256 hash;
  hash.update(data, count);
  return hash.finish();
}

}  // namespace tarn
