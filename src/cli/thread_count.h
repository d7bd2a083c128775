// How many threads compression runs on.
#pragma once

#include <optional>
#include <string>

#include "model/predictor_pipeline.h"

namespace tarn {

// The default when there are cores enough: one for each of the pipeline's stages and one for the
// coder; more find nothing to do.
inline constexpr int kDefaultThreads = PredictorPipeline::kMaxThreads;

// The thread count that the setting `value` (TARN_THREADS) asks for: a whole number from 1 up,
// nothing else; none when it is not one.
std::optional<int> parseThreadCount(const std::string& value);

// The thread count for this run: TARN_THREADS when it is set to a whole number from 1 up,
// otherwise as many as make compression faster but no more than the usable cores. A value that
// is set but not such a number gets a one-line warning on standard error.
int compressionThreads();

// The thread count for a run that codes or decodes format 2's segments, one on each thread:
// TARN_THREADS as above, otherwise every usable core.
int segmentThreads();

}  // namespace tarn
