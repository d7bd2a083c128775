#include "model/predictor_pipeline.h"

#include <algorithm>
#include <utility>

namespace tarn {

namespace {
using Stage = PredictorPipeline::Stage;
using Batch = PredictorPipeline::Batch;

constexpr std::array<Stage, PredictorPipeline::kStages> kChain = {
    Stage::contexts, Stage::match,         Stage::lowMaps,      Stage::highMaps,
    Stage::mixer,    Stage::order0Refiner, Stage::order1Refiner};

// Each stage's share of the work, in instructions per bit of text on its own thread (callgrind,
// 2026-12-22). The contexts also wait for the history table most.
constexpr std::array<int, PredictorPipeline::kStages> kCost = {110, 55, 66, 66, 75, 32, 32};

// Batches in flight: enough for every worker to hold one, one more queued before each, and the
// caller's.
int batchCount(int workers) { return 2 * workers + 2; }

// How many bytes ahead of the context stage its lookahead fetches the history table's groups.
constexpr std::size_t kContextLookahead = 8;

// Calls `beforeByte(j)` for every byte j of `batch` and then `step(i, bit, position)` for each of
// its bits i, in order.
template <class ByteStep, class BitStep>
[[gnu::always_inline]] inline void forEachBitOf(Batch& batch, ByteStep&& beforeByte,
                                                BitStep&& step) {
  std::int32_t prevByte = batch.prevByte;
  std::size_t i = 0;
  for (std::size_t j = 0; j < static_cast<std::size_t>(batch.count); ++j) {
    beforeByte(j);
    const std::int32_t byte = batch.bytes[j];
    forEachBit(byte, prevByte, [&]<int kBitCount>(int bit, const Position<kBitCount>& position) {
      step(i, bit, position);
      ++i;
    });
    prevByte = byte;
  }
}

template <class BitStep>
[[gnu::always_inline]] inline void forEachBitOf(Batch& batch, BitStep&& step) {
  forEachBitOf(
      batch, [](std::size_t) {}, step);
}

}  // namespace

PredictorPipeline::PredictorPipeline(ContextPredictor& model, int threads) : model_(model) {
  assert(threads >= 2 && threads <= kMaxThreads);
  const std::vector<std::vector<Stage>> groups = split(threads);
  const int count = batchCount(static_cast<int>(groups.size()));
  for (int i = 0; i < count; ++i) {
    memory_.push_back(allocZeroed<std::uint8_t>(sizeof(Batch)));
    batches_.push_back(reinterpret_cast<Batch*>(memory_.back().get()));
  }
  // Room for every batch and the end-of-work mark, so that no push ever waits.
  for (std::size_t q = 0; q <= groups.size(); ++q) {
    queues_.push_back(std::make_unique<HandoffQueue<Batch>>(batches_.size() + 1));
  }
  for (std::size_t w = 0; w < groups.size(); ++w) {
    workers_.emplace_back(
        [this, stages = groups[w], w] { work(stages, *queues_[w], *queues_[w + 1]); });
  }
}

PredictorPipeline::~PredictorPipeline() {
  // A null batch ends each worker in turn, after whatever is still in flight.
  queues_.front()->push(nullptr);
  for (std::thread& worker : workers_) worker.join();
}

std::vector<std::vector<Stage>> PredictorPipeline::split(int threads) {
  const int workers = std::clamp(threads - 1, 1, kStages);
  // best[g][s]: the least possible cost of the costliest group when the first s stages form g
  // groups; cut[g][s] where its last group begins.
  constexpr int kInfinite = 1 << 30;
  std::array<std::array<int, kStages + 1>, kStages + 1> best{};
  std::array<std::array<int, kStages + 1>, kStages + 1> cut{};
  for (auto& row : best) row.fill(kInfinite);
  best[0][0] = 0;
  for (int g = 1; g <= workers; ++g) {
    for (int s = g; s <= kStages; ++s) {
      int last = 0;
      for (int from = s - 1; from >= g - 1; --from) {
        last += kCost[static_cast<std::size_t>(from)];
        const int worst = std::max(best[g - 1][from], last);
        if (worst < best[g][s]) {
          best[g][s] = worst;
          cut[g][s] = from;
        }
      }
    }
  }
  std::vector<std::vector<Stage>> groups(static_cast<std::size_t>(workers));
  for (int g = workers, s = kStages; g > 0; s = cut[g][s], --g) {
    groups[static_cast<std::size_t>(g - 1)].assign(kChain.begin() + cut[g][s], kChain.begin() + s);
  }
  return groups;
}

void PredictorPipeline::work(const std::vector<Stage>& stages, HandoffQueue<Batch>& in,
                             HandoffQueue<Batch>& out) {
  for (;;) {
    Batch* const batch = in.pop();
    if (batch != nullptr) {
      for (const Stage stage : stages) runStage(stage, *batch);
    }
    out.push(batch);
    if (batch == nullptr) return;
  }
}

// Each stage's share of ContextPredictor::learn, over a whole batch; a function each, so that
// every stage's loop is compiled and measured on its own.
void PredictorPipeline::runStage(Stage stage, Batch& b) {
  switch (stage) {
    case Stage::contexts:
      return runContexts(b);
    case Stage::match:
      return runMatch(b);
    case Stage::lowMaps:
      return runMaps<0, 3>(b);
    case Stage::highMaps:
      return runMaps<3, 6>(b);
    case Stage::mixer:
      return runMixer(b);
    case Stage::order0Refiner:
      return runOrder0Refiner(b);
    case Stage::order1Refiner:
      return runOrder1Refiner(b);
  }
}

void PredictorPipeline::runContexts(Batch& b) {
  ContextSlots& slots = model_.slots();
  ContextSlots::Lookahead ahead(slots);
  const auto count = static_cast<std::size_t>(b.count);
  std::size_t fetched = 0;
  for (; fetched < count && fetched < kContextLookahead; ++fetched) ahead.fetch(b.bytes[fetched]);
  forEachBitOf(
      b,
      [&](std::size_t) {
        if (fetched < count) ahead.fetch(b.bytes[fetched++]);
      },
      [&](std::size_t i, int bit, const auto& position) {
        slots.update(bit, position, b.states[i]);
      });
}

void PredictorPipeline::runMatch(Batch& b) {
  MatchPredictor& match = model_.match();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto& position) {
    const MatchInput input = match.update(bit, position);
    b.inputs[i].logit[0] = input.logit;
    b.matchLength[i] = static_cast<std::uint8_t>(input.length);
  });
}

template <int kFirst, int kLast>
void PredictorPipeline::runMaps(Batch& b) {
  SlotMaps& maps = model_.maps();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto&) {
    maps.update<kFirst, kLast>(bit, b.states[i], b.inputs[i]);
  });
}

void PredictorPipeline::runMixer(Batch& b) {
  ContextPredictor::Mixer& mixer = model_.mixer();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto& position) {
    const MatchInput match{b.inputs[i].logit[0], b.matchLength[i]};
    b.mixed[i] = static_cast<std::int16_t>(mixer.update(
        bit, b.inputs[i], WeightSelector::select(match, b.states[i], position.prevByte)));
  });
}

void PredictorPipeline::runOrder0Refiner(Batch& b) {
  Refiners& refiners = model_.refiners();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto& position) {
    b.refined[i] = static_cast<std::int16_t>(refiners.refineOrder0(bit, b.mixed[i], position));
  });
}

void PredictorPipeline::runOrder1Refiner(Batch& b) {
  Refiners& refiners = model_.refiners();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto& position) {
    b.probability[i + 1] =
        static_cast<std::int16_t>(refiners.refineOrder1(bit, b.refined[i], position));
  });
}

}  // namespace tarn
