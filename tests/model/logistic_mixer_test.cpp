/*
 * Pins the mixer's arithmetic: a weighted sum of inputs squashed to a 12-bit probability, then a
 * rounded weight step. Inputs must be set before mixing, and training uses the inputs, set and
 * output of the latest mix.
 */
#include "model/logistic_mixer.h"

#include <gtest/gtest.h>

#include <array>

namespace tarn {
namespace {

constexpr int kUnit = 1 << 16;  // a weight that passes its input through

// The system's mixer shape: 7 inputs; two sets suffice here.
class MixerTest : public ::testing::Test {
 protected:
  void setWeights(int set, int value) {
    for (int i = 0; i < 7; ++i) mixer.setWeight(set, i, value);
  }
  int mixInputs(int set, const std::array<int, 7>& inputs) {
    for (int i = 0; i < 7; ++i) mixer.setInput(i, inputs[i]);
    return mixer.mix(set);
  }

  LogisticMixer<7> mixer{2};
};

TEST_F(MixerTest, FreshMixerGivesLogisticOfZero) {
  EXPECT_EQ(mixInputs(1, {2047, -2047, 100, 5, 0, 9, 2000}), 2047);
}

TEST_F(MixerTest, UnitWeightsSumTheInputs) {
  // The first row sums to 100; the others straddle the clamps, where 2047 still gives 4094 but
  // 2048 gives 4095.
  const struct {
    std::array<int, 7> inputs;
    int output;
  } kCases[] = {
      {{100, -20, 3, 0, 0, 0, 17}, logistic(100)},
      {{2000, 47, 0, 0, 0, 0, 0}, 4094},
      {{2000, 48, 0, 0, 0, 0, 0}, 4095},  // above 2047
      {{-2000, -47, 0, 0, 0, 0, 0}, 1},
      {{-2000, -48, 0, 0, 0, 0, 0}, 0},  // below -2047
  };
  for (const auto& c : kCases) {
    LogisticMixer<7> fresh(1);
    for (int i = 0; i < 7; ++i) fresh.setWeight(0, i, kUnit);
    for (int i = 0; i < 7; ++i) fresh.setInput(i, c.inputs[i]);
    EXPECT_EQ(fresh.mix(0), c.output);
  }
}

TEST_F(MixerTest, TrainingRoundsHalvesUp) {
  // From an output of 2047, err = (4096 - 2047) * 7.
  EXPECT_EQ(mixInputs(0, {416, -416, 0, 0, 0, 0, 0}), 2047);
  // Weights start at 0 and move by input * err / 65536: 416 * 14343 / 65536 is about 91.04, hence
  // 91.
  mixer.train(1);
  EXPECT_EQ(mixer.weight(0, 0), 91);
  EXPECT_EQ(mixer.weight(0, 1), -91);

  // From an output of 0, err = 4096 * 7: 3.5 rounds to 4 and -3.5 to -3.
  LogisticMixer<7> low(1);
  // Only the four strongly negative inputs carry weight, forcing the output to 0. The other three
  // weights start at 0, so they show the bare step: 8 * 28672 / 65536 = 3.5.
  for (int i = 0; i < 4; ++i) low.setWeight(0, i, kUnit);
  const int inputs[7] = {-2047, -2047, -2047, -2047, 8, -8, 1};
  for (int i = 0; i < 7; ++i) low.setInput(i, inputs[i]);
  ASSERT_EQ(low.mix(0), 0);
  low.train(1);
  EXPECT_EQ(low.weight(0, 4), 4);
  EXPECT_EQ(low.weight(0, 5), -3);
  EXPECT_EQ(low.weight(0, 6), 0);

  // From an output of 4095, err = 7 moves no weight.
  setWeights(1, kUnit);
  // The sum is 4095, past the clamp. Even the largest input gives 2047 * 7 = 14329, below the
  // 32768 needed to round up to 1.
  EXPECT_EQ(mixInputs(1, {2047, 2047, 2047, -2047, 2047, -2047, 1}), 4095);
  mixer.train(1);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(mixer.weight(1, i), kUnit);
}

TEST_F(MixerTest, OnlyTheLastSetLearns) {
  mixInputs(0, {300, 0, 0, 0, 0, 0, 0});
  mixer.train(1);
  mixInputs(1, {-300, 0, 0, 0, 0, 0, 0});
  mixer.train(1);
  EXPECT_GT(mixer.weight(0, 0), 0);
  EXPECT_LT(mixer.weight(1, 0), 0);
  EXPECT_EQ(mixer.weight(0, 0), -mixer.weight(1, 0));
}

}  // namespace
}  // namespace tarn
