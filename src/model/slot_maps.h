// The predictions of the six contexts' bit histories.
#pragma once

#include <array>

#include "model/adaptive_map.h"
#include "model/context_slots.h"

namespace tarn {

// Six adaptive maps of 256 contexts, one per context slot, each turning its slot's bit-history
// state into a logit for the mixer (inputs 1..6; the match predictor has input 0). The maps are
// independent of each other, so a range of them can run apart from the rest.
class SlotMaps {
 public:
  static constexpr int kSlots = SlotStates::kSlots;
  static constexpr int kStates = 256;

  SlotMaps()
      : maps_{AdaptiveMap(kStates), AdaptiveMap(kStates), AdaptiveMap(kStates),
              AdaptiveMap(kStates), AdaptiveMap(kStates), AdaptiveMap(kStates)} {}

  // Teaches `bit` to maps kFirst..kLast-1, then has each predict from its slot's state into
  // `inputs` (map k gives input k + 1).
  template <int kFirst = 0, int kLast = kSlots, class Inputs>
  void update(int bit, const SlotStates& states, Inputs& inputs) {
    static_assert(0 <= kFirst && kFirst < kLast && kLast <= kSlots);
    for (int k = kFirst; k < kLast; ++k) {
      maps_[k].update(bit);
      inputs.logit[k + 1] = maps_[k].predict(number(states.state[k]));
    }
  }

 private:
  std::array<AdaptiveMap, kSlots> maps_;
};

}  // namespace tarn
