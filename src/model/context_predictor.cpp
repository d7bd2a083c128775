#include "model/context_predictor.h"

namespace tarn {

ContextPredictor::ContextPredictor(const ModelSizes& sizes)
    : slots_(sizes.historyTable), mixer_(WeightSelector::kSets), match_(sizes.matchMemory) {}

}  // namespace tarn
