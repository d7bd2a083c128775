#include "archive/format3/chunks.h"

#include <algorithm>

namespace tarn {

std::size_t Chunker::take(const std::uint8_t* bytes, std::size_t count) {
  constexpr std::uint64_t kCutMask = ~std::uint64_t{0} << (64 - kCutBits);
  std::size_t i = 0;
  // Below kMinChunk - 64 no byte can end the chunk nor count in the hash where it may.
  if (length_ < kMinChunk - 64) {
    const std::size_t skip = std::min<std::size_t>(count, kMinChunk - 64 - length_);
    i = skip;
    length_ += static_cast<std::int32_t>(skip);
  }
  for (; i < count; ++i) {
    hash_ = gearStep(hash_, bytes[i]);
    ++length_;
    if ((length_ >= kMinChunk && (hash_ & kCutMask) == 0) || length_ == kMaxChunk) {
      ended_ = true;
      return i + 1;
    }
  }
  return count;
}

namespace {

// The mixes of the features: SplitMix64's finaliser of the window's hash plus a constant each.
constexpr std::array<std::uint64_t, kFeatureCount> kFeatureSalt = {
    0x9E3779B97F4A7C15, 0x3C6EF372FE94F82A, 0xDAA66D2C7DDF743F, 0x78DDE6E5FD29F054};

}  // namespace

void FeatureSampler::add(const std::uint8_t* bytes, std::size_t count) {
  constexpr std::uint64_t kSampleMask = ~std::uint64_t{0} << (64 - kSampleBits);
  for (std::size_t i = 0; i < count; ++i) {
    hash_ = gearStep(hash_, bytes[i]);
    if (++seen_ < 64 || (hash_ & kSampleMask) != 0) continue;
    features_.any = true;
    for (int k = 0; k < kFeatureCount; ++k) {
      const auto mixed = static_cast<std::uint32_t>(splitMix64(hash_ + kFeatureSalt[k]) >> 32);
      if (mixed < features_.least[k]) features_.least[k] = mixed;
    }
  }
}

}  // namespace tarn
