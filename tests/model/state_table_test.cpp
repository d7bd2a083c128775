/*
 * Checks a table of next states, indexed by state and then by bit, from exact steps near the start
 * to properties of the whole table. follow walks it along a given bit sequence, and
 * reachableFromZero collects the states that some sequence reaches from state 0. The tests compare
 * these results with expected values or read the table directly. They share nothing but the table
 * and can run in any order.
 */
#include "model/state_table.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tarn {
namespace {

int follow(int state, const std::vector<int>& bits) {
  for (const int bit : bits) state = kNextState[state][bit];
  return state;
}

std::set<int> reachableFromZero() {
  std::set<int> seen = {0};
  std::vector<int> todo = {0};
  while (!todo.empty()) {
    const int s = todo.back();
    todo.pop_back();
    for (int bit = 0; bit < 2; ++bit) {
      // insert reports true only for a state not seen before, so each state is queued once and the
      // search ends although the table has cycles.
      if (seen.insert(kNextState[s][bit]).second) todo.push_back(kNextState[s][bit]);
    }
  }
  return seen;
}

TEST(StateTable, SequencesFromZero) {
  const struct {
    std::vector<int> bits;
    int state;
  } kCases[] = {
      {{0}, 1},
      {{1}, 2},
      {{0, 1}, 5},
      {{1, 0}, 4},
      {{0, 0, 0, 0, 0, 0}, 41},
      {{1, 1, 1, 1, 1, 1}, 52},
  };
  for (const auto& c : kCases) EXPECT_EQ(follow(0, c.bits), c.state);
  // The runs pass through these states on the way.
  EXPECT_EQ(follow(0, {0, 0, 0, 0, 0}), 31);
  EXPECT_EQ(follow(0, {1, 1, 1, 1, 1}), 40);
}

TEST(StateTable, ShortHistoriesHaveStatesOfTheirOwn) {
  // The 31 sequences of length 0 to 4 lead to exactly the states 0 to 30.
  std::set<int> states;
  for (int length = 0; length <= 4; ++length) {
    for (int bits = 0; bits < (1 << length); ++bits) {
      std::vector<int> sequence;
      for (int i = 0; i < length; ++i) sequence.push_back((bits >> i) & 1);
      states.insert(follow(0, sequence));
    }
  }
  // 31 distinct non-negative values whose largest is 30 can only be 0 to 30.
  EXPECT_EQ(states.size(), 31u);
  EXPECT_EQ(*states.rbegin(), 30);
}

TEST(StateTable, Reachability) {
  const std::set<int> reached = reachableFromZero();
  std::set<int> expected;
  for (int s = 0; s <= 252; ++s) {
    if (s != 145 && s != 146) expected.insert(s);
  }
  EXPECT_EQ(reached, expected);
}

TEST(StateTable, TransitionInvariants) {
  for (int s = 0; s < 256; ++s) {
    SCOPED_TRACE(s);
    EXPECT_LE(kNextState[s][0], 252);
    EXPECT_LE(kNextState[s][1], 252);
    for (const int target : {145, 146, 253, 254, 255}) {
      EXPECT_NE(kNextState[s][0], target);
      EXPECT_NE(kNextState[s][1], target);
    }
    // Only the three unreachable top states have equal successors (both 0).
    EXPECT_EQ(kNextState[s][0] == kNextState[s][1], s >= 253);
  }
  for (int s = 253; s < 256; ++s) EXPECT_EQ(kNextState[s][0], 0);
  EXPECT_EQ(kNextState[249][0], 249);
  EXPECT_EQ(kNextState[250][0], 250);
  EXPECT_EQ(kNextState[251][1], 251);
  EXPECT_EQ(kNextState[252][1], 252);
}

// A run that settles in a fixed state visits no state twice before it, and 251 states are
// reachable, so 300 equal bits are enough from any of them.
TEST(StateTable, LongRunsSettle) {
  for (const int s : reachableFromZero()) {
    SCOPED_TRACE(s);
    const int zeros = follow(s, std::vector<int>(300, 0));
    const int ones = follow(s, std::vector<int>(300, 1));
    EXPECT_TRUE(zeros == 249 || zeros == 250) << zeros;
    EXPECT_TRUE(ones == 251 || ones == 252) << ones;
  }
}

}  // namespace
}  // namespace tarn
