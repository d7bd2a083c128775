/*
 * Drives the binary arithmetic coder with scripted probabilities, so that each narrowing of its
 * interval, each byte shifted out and each block header can be worked out by hand. A coder takes a
 * probability from the predictor, codes the bit and reports it back with update. Flushing ends a
 * block, which is ten bytes of header followed by the payload. The last test feeds such a payload
 * to a decoder with an equal predictor and expects the same bits.
 */
#include "coder/binary_coder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/memory_stream.h"

namespace tarn {
namespace {

using testing::MemoryWriter;

// A predictor whose probabilities follow a fixed cycle, including the extremes.
class CyclePredictor {
 public:
  // The cycle must not be empty, as probability() takes a remainder by its size.
  explicit CyclePredictor(std::vector<int> cycle) : cycle_(std::move(cycle)) {}
  // The value changes only after update, so asking twice within one bit gives the same answer.
  int probability() const { return cycle_[updates_ % cycle_.size()]; }
  void update(int bit) {
    bits.push_back(bit);
    ++updates_;
  }
  // What the coder reported back, in order, for the tests to compare.
  std::vector<int> bits;

 private:
  std::vector<int> cycle_;
  std::size_t updates_ = 0;
};

using Encoder = BinaryCoder<CoderMode::compress, ByteWriter>;

struct StringSource {
  std::uint32_t nextByte() {
    // Past the end it gives zeros and leaves pos at the length. The cast keeps a byte such as 0xFF
    // at 255, where a signed char would widen to 0xFFFFFFFF.
    return pos < bytes.size() ? static_cast<std::uint8_t>(bytes[pos++]) : 0;
  }
  std::string bytes;
  std::size_t pos = 0;
};

// Both numbers must come padded to 12 characters. With the arrow that makes 28, which the
// backspaces take back so that the next line overwrites this one.
std::string progressLine(const char* in, const char* out) {
  return std::string(in) + " -> " + out + std::string(28, '\b');
}

TEST(BinaryCoder, FlushOfAFreshCoderWritesAnEmptyBlock) {
  MemoryWriter out;
  BlockBuffer buffer;
  testing::ProgressLines progress;
  Encoder coder(out.writer(), buffer, &progress.session());
  coder.flushBlock();
  EXPECT_EQ(progress.lines(), progressLine("           0", "          14"));
  // The literal is split around "c" because c is a hex digit and would be read as part of the \x00
  // escape. The length is given because the block contains zero bytes.
  EXPECT_EQ(out.contents(), std::string("\x00"
                                        "c"
                                        "\x00\x00\x00\x00"
                                        "\x00\x00\x00\x04"
                                        "\x00\xFF\xFF\xFF",
                                        14));
}

TEST(BinaryCoder, FirstBitAtOneHalfSplitsTheIntervalInTwo) {
  for (const int bit : {0, 1}) {
    CyclePredictor predictor({2048});
    MemoryWriter out;
    BlockBuffer buffer;
    Encoder coder(out.writer(), buffer);
    coder.codeBit(predictor, bit);
    // The split is 0x7FFFFFFF: a 1 keeps the part up to it, a 0 the part from one above it. The
    // top bytes of low and high still differ, so no byte is shifted out.
    EXPECT_EQ(coder.low(), bit ? 0u : 0x80000000u);
    EXPECT_EQ(coder.high(), bit ? 0x7FFFFFFFu : 0xFFFFFFFFu);
    EXPECT_EQ(coder.csize(), 0);
    EXPECT_EQ(predictor.bits, std::vector<int>{bit});
  }
}

TEST(BinaryCoder, SplitPointIsTheExactProportion) {
  std::mt19937 random(1);
  for (int i = 0; i < 100000; ++i) {
    // Halving keeps low under 0x80000000, so the remainder below never divides by zero and high
    // stays above low without wrapping.
    const std::uint32_t low = random() >> 1;
    const std::uint32_t high = low + 1 + (random() % (0xFFFFFFFFu - low));
    const int p = static_cast<int>(random() % 4096);
    // q runs from 1 to 4095, so neither bit ever gets an empty share. The 64-bit type holds the
    // product with a full 32-bit range.
    const std::uint64_t q = p < 2048 ? p + 1 : p;
    ASSERT_EQ(splitPoint(low, high, p), low + (static_cast<std::uint64_t>(high - low) * q >> 12));
    // A 0 continues from one above the split, so the split must stay below high.
    ASSERT_LT(splitPoint(low, high, p), high);
  }
  // 0 is coded with a share of 1/4096, never 0, and 2047 like 2048.
  EXPECT_EQ(splitPoint(0, 0xFFFFFFFF, 0), 0xFFFFFFFFu / 4096);
  EXPECT_EQ(splitPoint(0, 0xFFFFFFFF, 2047), splitPoint(0, 0xFFFFFFFF, 2048));
}

TEST(BinaryCoder, RangeOfOneShiftsFourBytes) {
  const struct {
    int bit;
    std::string shifted;
  } kCases[] = {{1, std::string("\x00\xFF\xFF\xFF", 4)}, {0, std::string("\x01\x00\x00\x00", 4)}};
  for (const auto& c : kCases) {
    for (const int p : {0, 2048, 4095}) {
      CyclePredictor predictor({p});
      MemoryWriter out;
      BlockBuffer buffer;
      Encoder coder(out.writer(), buffer);
      // With a range of 1 the split falls on low for every p. A 1 leaves low and high both at
      // 0x00FFFFFF, a 0 both at 0x01000000; all four bytes then agree and are shifted out, which
      // opens the interval fully again.
      coder.setInterval(0x00FFFFFF, 0x01000000);
      coder.codeBit(predictor, c.bit);
      EXPECT_EQ(coder.low(), 0u);
      EXPECT_EQ(coder.high(), 0xFFFFFFFFu);
      ASSERT_EQ(coder.csize(), 4);
      coder.flushBlock();
      // Skips the ten header bytes. The bytes of the flush come after these four.
      EXPECT_EQ(out.contents().substr(10, 4), c.shifted) << "bit " << c.bit << " p " << p;
    }
  }
}

TEST(BinaryCoder, ProgressTotalsRunOverTheFile) {
  CyclePredictor predictor({100, 3000});
  MemoryWriter out;
  BlockBuffer buffer;
  testing::ProgressLines progress;
  Encoder coder(out.writer(), buffer, &progress.session());
  std::vector<int> csizes;
  for (const int bytes : {5, 3}) {
    for (int i = 0; i < bytes; ++i) {
      coder.countByte();
      for (int n = 0; n < 8; ++n) coder.codeBit(predictor, n & 1);
    }
    // Taken before the flush, which adds four bytes to the payload.
    csizes.push_back(coder.csize() + 4);
    coder.flushBlock();
  }
  char expected[200];
  std::snprintf(expected, sizeof expected, "%12d -> %12d", 5, csizes[0] + 10);
  std::string lines = std::string(expected) + std::string(28, '\b');
  // Both totals keep running: 5 + 3 bytes in, and two payloads with two headers of ten bytes out.
  std::snprintf(expected, sizeof expected, "%12d -> %12d", 8, csizes[0] + csizes[1] + 20);
  lines += std::string(expected) + std::string(28, '\b');
  EXPECT_EQ(progress.lines(), lines);
}

TEST(BinaryCoder, DecodesWhatItEncodedAndStopsAtTheLastByte) {
  const std::vector<int> cycle = {0, 4095, 2048, 2047, 1, 4094, 700, 3333, 12, 4000};
  std::mt19937 random(5);
  std::vector<int> bits;
  for (int i = 0; i < 40000; ++i) {
    // Mostly the likely bit, as a model would give, with surprises.
    const int p = cycle[i % cycle.size()];
    // From 2048 up, 1 is the likely bit. About one time in ten the opposite is pushed, so p = 4095
    // sometimes meets a 0.
    bits.push_back(random() % 10 == 0 ? p < 2048 : p >= 2048);
  }
  CyclePredictor encoding(cycle);
  MemoryWriter out;
  BlockBuffer buffer;
  Encoder encoder(out.writer(), buffer);
  for (const int bit : bits) encoder.codeBit(encoding, bit);
  encoder.flushBlock();
  const std::string block = out.contents();

  StringSource payload{block.substr(10)};
  // A second predictor starting at the beginning of the cycle, since both sides must see the same
  // probability for each bit.
  CyclePredictor decoding(cycle);
  BinaryCoder<CoderMode::decompress, StringSource> decoder(payload);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // The 0 is no hint of the answer: bits holds ones too, and the return value must match them.
    ASSERT_EQ(decoder.codeBit(decoding, 0), bits[i]) << i;
  }
  EXPECT_EQ(decoding.bits, bits);
  // Unread payload would leave pos short of the size.
  EXPECT_EQ(payload.pos, payload.bytes.size());
}

}  // namespace
}  // namespace tarn
