/*
 * Feeds bits to a predictor that looks for an earlier occurrence of the latest bytes and follows
 * it to guess the next one. The harness keeps the bit position between calls and returns the match
 * length after the last bit fed. Tests read that length with the selected context, which encodes
 * either the match or, without one, the bits of the current byte.
 */
#include "model/match_predictor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model_memory.h"

namespace tarn {
namespace {

// Drives a match predictor as the model does, one bit at a time.
class MatchHarness {
 public:
  int bit(int b) {
    int length = 0;
    position_.advance(b, [&]<int kBitCount>(const Position<kBitCount>& position) {
      length = match.update(b, position).length;
    });
    return length;
  }
  int byte(int value) {
    int length = 0;
    for (int n = 7; n >= 0; --n) length = bit((value >> n) & 1);
    return length;
  }
  int text(const std::string& s) {
    int length = 0;
    for (const unsigned char c : s) length = byte(c);
    return length;
  }
  int context() const { return match.lengthMap().selectedIndex(); }

  MatchPredictor match{modelMemory};

 private:
  BitPosition position_;
};

TEST(MatchPredictor, FirstCall) {
  MatchHarness h;
  EXPECT_EQ(h.bit(1), 0);
  // Binary 11: a leading 1 marking the start of the byte, then the bit just fed.
  EXPECT_EQ(h.context(), 3);                           // partialByte
  EXPECT_EQ(h.match.lengthMap().entry(0) & 1023, 1u);  // entry 0 learnt the first bit
}

TEST(MatchPredictor, WorkedExampleTenLettersTwice) {
  MatchHarness h;
  const std::string letters = "abcdefghij";
  std::vector<int> lengths;
  // Nothing is reported until five letters repeat; the length then grows by one per byte, reaching
  // 10 at the second j.
  for (const char c : letters + letters) lengths.push_back(h.byte(c));
  EXPECT_EQ(lengths, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                       0, 0, 0, 0, 5, 6, 7, 8, 9, 10}));

  MatchHarness again;
  again.text("abcdefghijabcde");
  EXPECT_EQ(again.match.matchPos(), 5);  // predicts the f after the first a b c d e
  EXPECT_EQ(again.context(), (2 * 5 + 0) * 256 + 'e');
}

TEST(MatchPredictor, ZeroFirstByteMatchesTheEmptyBuffer) {
  MatchHarness h;
  // One zero byte reaches the cap of 62 because the unwritten buffer before it compares as zeros
  // too.
  EXPECT_EQ(h.byte(0x00), 62);
  EXPECT_EQ(h.match.matchPos(), 0);
  EXPECT_EQ(h.context(), 54 * 256 + 0);

  MatchHarness other;
  EXPECT_EQ(other.byte('q'), 0);
}

TEST(MatchPredictor, LastBitAloneDoesNotEndAMatch) {
  MatchHarness h;
  for (const int b : {0x00, 0x00, 0x00}) h.byte(b);
  // Seven bits agree with the predicted 0x00 and the eighth differs, yet the length stays. A fresh
  // search would give 0, since the bytes before the two positions, 0x00 and 0x01, differ.
  EXPECT_EQ(h.byte(0x01), 62);
  EXPECT_EQ(h.match.matchPos(), 3);  // the predicted byte is the 0x01 just coded
  EXPECT_EQ(h.context(), 54 * 256 + 1);
}

TEST(MatchPredictor, LongRepeatStaysAt62) {
  MatchHarness h;
  const std::string block = "repeat me, please, ";
  int length = 0;
  for (int i = 0; i < 20; ++i) {
    for (const char c : block) {
      length = h.byte(c);
      ASSERT_LE(length, 62);
    }
  }
  EXPECT_EQ(length, 62);
}

TEST(MatchPredictor, ContradictingBitEndsTheMatchAtOnce) {
  MatchHarness h;
  h.text("abcdefghijabcde");  // a match of 5 predicting f = 0110 0110
  const int x = 'x';          // 0111 1000: the fourth bit differs
  EXPECT_EQ(h.bit((x >> 7) & 1), 5);
  EXPECT_EQ(h.bit((x >> 6) & 1), 5);
  EXPECT_EQ(h.bit((x >> 5) & 1), 5);
  // The match is dropped in the middle of the byte, and the next bit does not bring it back.
  EXPECT_EQ(h.bit((x >> 4) & 1), 0);
  EXPECT_EQ(h.context(), 0b10111);  // partialByte
  EXPECT_EQ(h.bit((x >> 3) & 1), 0);
}

TEST(MatchPredictor, LengthBuckets) {
  const struct {
    int length, bucket;
  } kCases[] = {{1, 2}, {15, 30}, {16, 32}, {19, 32}, {20, 34}, {62, 54}};
  // Lengths below 16 have a bucket pair each; above that, four lengths share one: 62 gives 32 + 2
  // * ((62 - 16) / 4) = 54. The second argument, the expected bit, picks within the pair. Length 1
  // starts at context 2 * 256 = 512, clear of the partial-byte contexts, which stay below 256.
  for (const auto& c : kCases) {
    EXPECT_EQ(MatchPredictor::lengthBucket(c.length, 0), c.bucket) << c.length;
    EXPECT_EQ(MatchPredictor::lengthBucket(c.length, 1), c.bucket + 1) << c.length;
  }
  EXPECT_EQ(MatchPredictor::lengthBucket(62, 1) * 256 + 255, MatchPredictor::kLengthContexts - 1);
}

}  // namespace
}  // namespace tarn
