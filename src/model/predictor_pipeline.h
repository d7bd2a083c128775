// The model's stages on threads, for a coder that knows every bit in advance.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/alloc.h"
#include "common/handoff_queue.h"
#include "model/context_predictor.h"

namespace tarn {

// Runs the stages of a ContextPredictor as a pipeline: each group of stages on a thread of its
// own, the batches of bytes passing from one to the next, every stage working through a whole
// batch at a time. A stage learns the bits of a batch in order with the very code that
// ContextPredictor::update runs for one bit, and nothing flows back from a later stage to an
// earlier one, so the probabilities are the serial ones and the archive is the same whatever the
// number of threads.
//
//   caller: bytes ─> lookups ─> contexts ─> match ─> slot maps ─> mixer ─> refiners
//           ─> caller: probabilities
//
// The first stage works out the history table lookups that the bytes lead to, so that the
// contexts, the costliest stage, fetch each group of the table well before they look it up.
//
// Neighbouring stages share a thread when there are fewer threads than stages; the split is
// chosen by the stages' measured costs. Each stage writes arrays of its own, as compact as they
// go: every byte of them travels from one core's cache to another's. Each worker waits for its next
// batch asleep. Workers do no input or output and allocate nothing, so every failure happens on the
// caller's thread, in the order the serial path would meet it; should a stage throw all the same,
// its worker hands the exception to the caller, which rethrows it from run().
class PredictorPipeline {
 public:
  enum class Stage { lookups, contexts, match, maps, mixer, refiners };
  static constexpr int kStages = 6;
  // More threads than this find no stage to run.
  static constexpr int kMaxThreads = kStages + 1;

  // A run of bytes and, for each of their bits, what the stages hand on.
  struct Batch {
    static constexpr int kBytes = 2048;
    static constexpr int kBits = 8 * kBytes;

    std::int32_t count;     // bytes in `bytes`, 1..kBytes
    std::int32_t prevByte;  // the byte before the first one
    bool hugePages;         // the model's tables are on huge pages
    std::array<std::uint8_t, kBytes> bytes;
    std::array<ContextSlots::ByteLookups, kBytes> lookups;  // for each byte
    // Record i belongs to bit i: what the stages find after learning it, for the bit after it.
    struct Match {
      std::int16_t logit;
      std::uint8_t length;
    };
    std::array<SlotStates, kBits> states;
    std::array<Match, kBits> match;
    // The slot maps' logits as mixer inputs 1..6; lanes 0 and 7 stay 0.
    std::array<std::array<std::int16_t, 8>, kBits> mapLogits;
    std::array<std::int16_t, kBits> mixed;  // the mixer's logits (LogisticMixer::mixLogit)
    // The probability of bit i, so one ahead of the records: [0] is carried over from the batch
    // before, and [8 * count] belongs to the first bit after this batch.
    std::array<std::int16_t, kBits + 1> probability;
  };

  // `threads` in all, the caller's among them; requires 2 <= threads <= kMaxThreads. The model
  // must outlive the pipeline and be used by nobody else while a run is under way.
  PredictorPipeline(ContextPredictor& model, int threads);
  ~PredictorPipeline();
  // A pipeline of `threads` threads, or of fewer where the system refuses a thread or the memory
  // of its batches (each thread's stack takes address space too, which a limit on it may not
  // hold); null where not even two start. The model learns the same either way.
  static std::unique_ptr<PredictorPipeline> start(ContextPredictor& model, int threads);
  PredictorPipeline(const PredictorPipeline&) = delete;
  PredictorPipeline& operator=(const PredictorPipeline&) = delete;

  // Has the model learn every byte that `fill(bytes, capacity, more)` supplies and hands each
  // batch of them to `code(bytes, count, probabilities)` in order, probabilities[8 * j + k] being
  // the probability that bit k (most significant first) of byte j is 1. `fill` returns how many
  // bytes it wrote, and sets `more` to false once the input has ended; it may write fewer than
  // `capacity`, none among them, while the input goes on, but not while nothing is in flight.
  // Afterwards the model stands where the serial path would leave it. Requires: the model stands
  // at a byte boundary.
  template <class Fill, class Code>
  void run(Fill&& fill, Code&& code) {
    assert(model_.position().bitCount == 0);
    prevByte_ = model_.position().prevByte;
    // The workers are idle between runs, and the model may have moved on without them.
    planner_.emplace(model_.slots());
    std::int32_t carried = static_cast<std::int16_t>(model_.probability());
    bool more = true;
    int inFlight = 0;
    // The batches not in flight. They are made as the run needs them: a short one makes only one.
    std::vector<Batch*> idle(batches_.begin(), batches_.end());
    for (;;) {
      // Every idle batch goes in while the input has bytes for it.
      while (more) {
        if (idle.empty()) {
          if (batches_.size() == static_cast<std::size_t>(batchLimit_) || !addBatchIfRoom()) break;
          idle.push_back(batches_.back());
        }
        if (!send(*idle.back(), fill, more)) break;
        idle.pop_back();
        ++inFlight;
      }
      if (inFlight == 0) {
        if (!more) break;
        continue;  // the input goes on; `fill` has bytes again once nothing is in flight
      }
      Batch& batch = *queues_.back()->pop();
      --inFlight;
      if (workerFailed_.load(std::memory_order_acquire)) [[unlikely]]
        rethrowWorkerFailure();
      batch.probability[0] = static_cast<std::int16_t>(carried);
      carried = batch.probability[static_cast<std::size_t>(8 * batch.count)];
      code(batch.bytes.data(), batch.count, batch.probability.data());
      idle.push_back(&batch);
    }
    model_.resume(BitPosition{1, 0, prevByte_}, carried);
  }

  ContextPredictor& model() { return model_; }
  const std::vector<Batch*>& batches() const { return batches_; }

  // Runs one stage over `batch` on the calling thread, as a worker does; for the benchmark that
  // measures the stages' costs. Requires: the stages before it have run over the batch, and no
  // run is under way.
  void runStage(Stage stage, Batch& batch);

  // The stages that each worker runs, for `threads` threads in all: contiguous runs of the
  // chain, as even in cost as they can be.
  static std::vector<std::vector<Stage>> split(int threads);

 private:
  template <class Fill>
  bool send(Batch& batch, Fill& fill, bool& more) {
    const auto count = static_cast<std::int32_t>(fill(batch.bytes.data(), Batch::kBytes, more));
    if (count == 0) return false;
    batch.count = count;
    batch.prevByte = prevByte_;
    batch.hugePages = model_.onHugePages();
    prevByte_ = batch.bytes[static_cast<std::size_t>(count - 1)];
    queues_.front()->push(&batch);
    return true;
  }

  void addBatch();
  // addBatch(), or false where the system refuses the memory: the run goes on with the batches
  // it has.
  bool addBatchIfRoom();
  // Ends the workers started so far, after whatever is in flight.
  void stopWorkers();
  [[noreturn]] void rethrowWorkerFailure();
  void work(const std::vector<Stage>& stages, HandoffQueue<Batch>& in, HandoffQueue<Batch>& out);
  [[gnu::noinline]] void runLookups(Batch& batch);
  [[gnu::noinline]] void runContexts(Batch& batch);
  [[gnu::noinline]] void runMatch(Batch& batch);
  [[gnu::noinline]] void runMaps(Batch& batch);
  [[gnu::noinline]] void runMixer(Batch& batch);
  [[gnu::noinline]] void runRefiners(Batch& batch);

  ContextPredictor& model_;
  std::vector<ZeroedArray<std::uint8_t>> memory_;
  std::vector<Batch*> batches_;
  int batchLimit_;  // batches in flight at most
  // queues_[w] feeds worker w; the last one brings the batches back to the caller.
  std::vector<std::unique_ptr<HandoffQueue<Batch>>> queues_;
  std::vector<std::thread> workers_;
  // A stage's exception, which its worker hands to the caller.
  std::atomic<bool> workerFailed_{false};
  std::mutex failureLock_;
  std::exception_ptr workerFailure_;
  std::int32_t prevByte_ = 0;                           // the last byte sent
  std::optional<ContextSlots::LookupPlanner> planner_;  // the lookups stage's
};

}  // namespace tarn
