// The predictions of the six contexts' bit histories.
#pragma once

#include <array>

#include "model/adaptive_map.h"
#include "model/context_slots.h"

namespace tarn {

// Six adaptive maps of 256 contexts, one per context slot, each turning its slot's bit-history
// state into a logit for the mixer (inputs 1..6; the match predictor has input 0).
class SlotMaps {
 public:
  static constexpr int kSlots = SlotStates::kSlots;
  static constexpr int kStates = 256;

  SlotMaps()
      : maps_{AdaptiveMap(kStates), AdaptiveMap(kStates), AdaptiveMap(kStates),
              AdaptiveMap(kStates), AdaptiveMap(kStates), AdaptiveMap(kStates)} {}

  // Teaches `bit` to every map, then has each predict from its slot's state: map k's logit goes
  // to `give(k, logit)`, and becomes mixer input k + 1.
  template <class Give>
  void update(int bit, const SlotStates& states, Give&& give) {
    for (int k = 0; k < kSlots; ++k) {
      maps_[k].update(bit);
      give(k, maps_[k].predict(number(states.state[k])));
    }
  }

 private:
  std::array<AdaptiveMap, kSlots> maps_;
};

}  // namespace tarn
