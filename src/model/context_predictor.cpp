#include "model/context_predictor.h"

namespace tarn {

ContextPredictor::ContextPredictor(const ModelSizes& sizes, std::int64_t expectedBytes)
    : slots_(sizes.historyTable), mixer_(WeightSelector::kSets), match_(sizes.matchMemory) {
  // Said either way: a recycled table may still carry the advice of the model that held it.
  if (wantsHugePages(expectedBytes)) {
    switchToHugePages(true);
  } else {
    usePages(Pages::small);
  }
}

}  // namespace tarn
