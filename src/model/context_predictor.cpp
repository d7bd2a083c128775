#include "model/context_predictor.h"

namespace tarn {

ContextPredictor::Components::Components()
    : historyTable(kHistoryTableSize),
      slotMap{AdaptiveMap(256), AdaptiveMap(256), AdaptiveMap(256),
              AdaptiveMap(256), AdaptiveMap(256), AdaptiveMap(256)},
      order0Refiner(kOrder0Contexts),
      order1Refiner(kOrder1Contexts),
      mixer(kWeightSets),
      match(modelMemory),
      order1Table(allocZeroed<std::uint8_t>(kOrder1TableSize)) {}

ContextPredictor::ContextPredictor() = default;
ContextPredictor::~ContextPredictor() = default;

void ContextPredictor::createComponents() {
  parts_ = std::make_unique<Components>();
  slot_.fill(parts_->order1Table.get());
}

int ContextPredictor::order1State(int index) const {
  return parts_ ? parts_->order1Table[static_cast<std::uint32_t>(index)] : 0;
}

}  // namespace tarn
