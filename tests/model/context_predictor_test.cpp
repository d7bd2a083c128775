#include "model/context_predictor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tarn_runner.h"

namespace tarn {
namespace {

void feed(ContextPredictor& model, const std::string& bytes) {
  for (const unsigned char c : bytes) {
    for (int n = 7; n >= 0; --n) model.update((c >> n) & 1);
  }
}

TEST(ContextPredictor, StartsAtOneHalf) {
  ContextPredictor model;
  EXPECT_EQ(model.probability(), 2048);
  EXPECT_EQ(model.order1State(0), 0);
}

TEST(ContextPredictor, FirstUpdateStepsTheSharedStartByteOncePerSlot) {
  // All six slots designate byte 0 of the order-1 table before the first update.
  ContextPredictor zero;
  zero.update(0);
  EXPECT_EQ(zero.order1State(0), 41);
  ContextPredictor one;
  one.update(1);
  EXPECT_EQ(one.order1State(0), 52);
}

TEST(ContextPredictor, WordContextFoldsCaseAndEndsAtNonLetters) {
  const auto wordHashAfter = [](const std::string& text) {
    ContextPredictor model;
    feed(model, text);
    return model.wordHash();
  };
  EXPECT_NE(wordHashAfter("word"), 0u);
  EXPECT_EQ(wordHashAfter("WoRd"), wordHashAfter("word"));
  EXPECT_EQ(wordHashAfter("x word"), wordHashAfter("word"));
  for (const std::string end : {"word1", "word ", "word\xC8", "word["}) {
    EXPECT_EQ(wordHashAfter(end), 0u) << end;
  }
}

TEST(ContextPredictor, FreshModelsAgreeOnEveryBit) {
  const std::string data = testing::textLike(20000, 7) + testing::randomBytes(3000, 8);
  ContextPredictor a;
  ContextPredictor b;
  for (const unsigned char c : data) {
    for (int n = 7; n >= 0; --n) {
      const int bit = (c >> n) & 1;
      a.update(bit);
      b.update(bit);
      ASSERT_EQ(a.probability(), b.probability());
      ASSERT_GE(a.probability(), 0);
      ASSERT_LE(a.probability(), 4095);
    }
  }
}

TEST(ContextPredictor, LearnsRepeatedText) {
  // Not a ratio test: just that the second copy of a text is predicted far better than chance.
  const std::string text = testing::textLike(4000, 3);
  ContextPredictor model;
  feed(model, text);
  int confident = 0;
  for (const unsigned char c : text) {
    for (int n = 7; n >= 0; --n) {
      const int bit = (c >> n) & 1;
      const int p = model.probability();
      confident += bit ? p > 3900 : p < 196;
      model.update(bit);
    }
  }
  EXPECT_GT(confident, static_cast<int>(text.size()) * 8 * 9 / 10);
}

}  // namespace
}  // namespace tarn
