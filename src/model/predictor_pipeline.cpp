#include "model/predictor_pipeline.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace tarn {

namespace {
using Stage = PredictorPipeline::Stage;
using Batch = PredictorPipeline::Batch;

constexpr std::array<Stage, PredictorPipeline::kStages> kChain = {
    Stage::lookups, Stage::contexts, Stage::match, Stage::maps, Stage::mixer, Stage::refiners};

// Each stage's time per bit of text on one thread, in tenths of a nanosecond (BM_PipelineStage
// on 4 MiB of Linux sources, 2026-12-22; docs/performance.md, "The stages' costs").
constexpr std::array<int, PredictorPipeline::kStages> kCost = {14, 195, 125, 135, 148, 104};

// Batches in flight: enough for every worker to hold one, one more queued before each, and the
// caller's.
int batchCount(int workers) { return 2 * workers + 2; }

// Calls `step(i, bit, position)` for every bit i of `batch`, in order.
template <class BitStep>
[[gnu::always_inline]] inline void forEachBitOf(Batch& batch, BitStep&& step) {
  std::int32_t prevByte = batch.prevByte;
  std::size_t i = 0;
  for (std::size_t j = 0; j < static_cast<std::size_t>(batch.count); ++j) {
    const std::int32_t byte = batch.bytes[j];
    forEachBit(byte, prevByte, [&]<int kBitCount>(int bit, const Position<kBitCount>& position) {
      step(i, bit, position);
      ++i;
    });
    prevByte = byte;
  }
}

}  // namespace

PredictorPipeline::PredictorPipeline(ContextPredictor& model, int threads) : model_(model) {
  assert(threads >= 2 && threads <= kMaxThreads);
  const std::vector<std::vector<Stage>> groups = split(threads);
  batchLimit_ = batchCount(static_cast<int>(groups.size()));
  addBatch();
  // Room for every batch and the end-of-work mark, so that no push ever waits.
  for (std::size_t q = 0; q <= groups.size(); ++q) {
    queues_.push_back(
        std::make_unique<HandoffQueue<Batch>>(static_cast<std::size_t>(batchLimit_) + 1));
  }
  try {
    for (std::size_t w = 0; w < groups.size(); ++w) {
      workers_.emplace_back(
          [this, stages = groups[w], w] { work(stages, *queues_[w], *queues_[w + 1]); });
    }
  } catch (...) {
    // The system refused a thread: the ones started so far end before the failure goes on.
    stopWorkers();
    throw;
  }
}

PredictorPipeline::~PredictorPipeline() { stopWorkers(); }

std::unique_ptr<PredictorPipeline> PredictorPipeline::start(ContextPredictor& model, int threads) {
  for (; threads >= 2; --threads) {
    try {
      return std::make_unique<PredictorPipeline>(model, threads);
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
  }
  return nullptr;
}

void PredictorPipeline::stopWorkers() {
  if (workers_.empty()) return;
  // A null batch ends each worker in turn, after whatever is still in flight.
  queues_.front()->push(nullptr);
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void PredictorPipeline::rethrowWorkerFailure() {
  const std::lock_guard lock(failureLock_);
  std::rethrow_exception(workerFailure_);
}

void PredictorPipeline::addBatch() {
  memory_.push_back(allocZeroed<std::uint8_t>(sizeof(Batch)));
  batches_.push_back(reinterpret_cast<Batch*>(memory_.back().get()));
}

bool PredictorPipeline::addBatchIfRoom() {
  try {
    memory_.reserve(memory_.size() + 1);
    batches_.reserve(batches_.size() + 1);
    addBatch();
    return true;
  } catch (const std::bad_alloc&) {
    batchLimit_ = static_cast<int>(batches_.size());
    return false;
  }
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
    if (batch != nullptr && !workerFailed_.load(std::memory_order_relaxed)) {
      try {
        for (const Stage stage : stages) runStage(stage, *batch);
      } catch (...) {
        const std::lock_guard lock(failureLock_);
        workerFailure_ = std::current_exception();
        workerFailed_.store(true, std::memory_order_release);
      }
    }
    out.push(batch);
    if (batch == nullptr) return;
  }
}

// Each stage's share of ContextPredictor::learn, over a whole batch; a function each, so that
// every stage's loop is compiled and measured on its own.
void PredictorPipeline::runStage(Stage stage, Batch& b) {
  switch (stage) {
    case Stage::lookups:
      return runLookups(b);
    case Stage::contexts:
      return runContexts(b);
    case Stage::match:
      return runMatch(b);
    case Stage::maps:
      return runMaps(b);
    case Stage::mixer:
      return runMixer(b);
    case Stage::refiners:
      return runRefiners(b);
  }
}

void PredictorPipeline::runLookups(Batch& b) {
  for (std::size_t j = 0; j < static_cast<std::size_t>(b.count); ++j) {
    b.lookups[j] = planner_->plan(b.bytes[j]);
  }
}

void PredictorPipeline::runContexts(Batch& b) {
  ContextSlots& slots = model_.slots();
  if (b.hugePages) slots.pagesBecameHuge();
  const auto last = static_cast<std::size_t>(b.count - 1);
  constexpr std::size_t kAhead = ContextSlots::kFetchAheadBytes;
  // The first bytes' groups, which no byte before them in the batch fetched.
  for (std::size_t j = 0; j < kAhead && j <= last; ++j) slots.prefetchLookups(b.lookups[j]);
  forEachBitOf(b, [&](std::size_t i, int bit, const auto& position) {
    const std::size_t j = i / 8;
    slots.update(bit, position, b.states[i], b.lookups[j],
                 j + kAhead <= last ? &b.lookups[j + kAhead] : nullptr);
  });
}

void PredictorPipeline::runMatch(Batch& b) {
  MatchPredictor& match = model_.match();
  if (b.hugePages) match.pagesBecameHuge();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto& position) {
    const MatchInput input = match.update(bit, position);
    b.match[i] = {static_cast<std::int16_t>(input.logit), static_cast<std::uint8_t>(input.length)};
  });
}

void PredictorPipeline::runMaps(Batch& b) {
  SlotMaps& maps = model_.maps();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto&) {
    maps.update(bit, b.states[i], [&](int k, int logit) {
      b.mapLogits[i][k + 1] = static_cast<std::int16_t>(logit);
    });
  });
}

void PredictorPipeline::runMixer(Batch& b) {
  ContextPredictor::Mixer& mixer = model_.mixer();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto& position) {
    ContextPredictor::Mixer::Inputs inputs;
    for (int k = 0; k < 8; ++k) inputs.logit[k] = b.mapLogits[i][k];
    inputs.logit[0] = b.match[i].logit;
    const MatchInput match{b.match[i].logit, b.match[i].length};
    b.mixed[i] = static_cast<std::int16_t>(
        mixer.update(bit, inputs, WeightSelector::select(match, b.states[i], position.prevByte)));
  });
}

void PredictorPipeline::runRefiners(Batch& b) {
  Refiners& refiners = model_.refiners();
  forEachBitOf(b, [&](std::size_t i, int bit, const auto& position) {
    b.probability[i + 1] = static_cast<std::int16_t>(refiners.update(bit, b.mixed[i], position));
  });
}

}  // namespace tarn
