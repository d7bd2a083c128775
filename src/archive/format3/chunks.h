// Format 3's input cut into chunks by its bytes alone, so that a stretch met again, in another
// file or far on in the same one, is cut alike and stored once (docs/format.md, "Format 3").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarn {

// The gear hash: h = (h << 1) + kGear[byte], modulo 2^64, so that h depends on the last 64 bytes
// alone. kGear[i] is SplitMix64's output for the state (i + 1) * 0x9E3779B97F4A7C15.
constexpr std::uint64_t splitMix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z ^ (z >> 31);
}
inline constexpr std::array<std::uint64_t, 256> kGear = [] {
  std::array<std::uint64_t, 256> gear{};
  for (std::uint64_t i = 0; i < 256; ++i) gear[i] = splitMix64((i + 1) * 0x9E3779B97F4A7C15);
  return gear;
}();
inline std::uint64_t gearStep(std::uint64_t h, std::uint8_t byte) { return (h << 1) + kGear[byte]; }

// A chunk ends after the byte where it holds at least kMinChunk bytes and the gear hash of the 64
// bytes ending there has its top kCutBits bits zero, or where it holds kMaxChunk, or at the end of
// the file. 2 KiB + 2^13 gives about 9 KiB a chunk: see docs/performance.md ("Format 3: the
// chunks").
inline constexpr std::int32_t kMinChunk = 2048;
inline constexpr std::int32_t kMaxChunk = 32768;
inline constexpr int kCutBits = 13;
static_assert(kMinChunk >= 64, "the hash at a possible cut covers the chunk's own bytes alone");

// Finds the ends of the chunks of one file given in pieces.
class Chunker {
 public:
  // How many of the `count` bytes belong to the chunk being cut: up to and including its last
  // byte if it ends among them (ended() then tells), else all of them.
  std::size_t take(const std::uint8_t* bytes, std::size_t count);
  bool ended() const { return ended_; }
  // The bytes of the chunk being cut so far.
  std::int32_t length() const { return length_; }
  // The chunk ended (by take(), or at the end of the file): the next begins.
  void restart() {
    length_ = 0;
    hash_ = 0;
    ended_ = false;
  }

 private:
  std::int32_t length_ = 0;
  std::uint64_t hash_ = 0;
  bool ended_ = false;
};

// What a chunk's bytes resemble: four MinHash features over its sampled 64-byte windows (those
// whose gear hash has its top kSampleBits bits zero), each the least of one mix of the windows'
// hashes, its top 32 bits. Two chunks with many windows in common are likely to share a feature;
// a chunk with no sampled window has none.
inline constexpr int kFeatureCount = 4;
inline constexpr int kSampleBits = 5;
struct Features {
  std::array<std::uint32_t, kFeatureCount> least;
  bool any = false;
};

class FeatureSampler {
 public:
  void add(const std::uint8_t* bytes, std::size_t count);
  const Features& features() const { return features_; }
  // The features from here on, the window's hash carried over.
  void restartFeatures() { features_ = Features{{~0u, ~0u, ~0u, ~0u}, false}; }

 private:
  std::uint64_t hash_ = 0;
  std::int64_t seen_ = 0;  // bytes so far, for the first full window
  Features features_{{~0u, ~0u, ~0u, ~0u}, false};
};

}  // namespace tarn
