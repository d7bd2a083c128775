// The model: the probability of every bit, learnt from every bit.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/alloc.h"
#include "model/bit_position.h"
#include "model/context_slots.h"
#include "model/logistic_mixer.h"
#include "model/match_predictor.h"
#include "model/model_memory.h"
#include "model/refiners.h"
#include "model/slot_maps.h"

namespace tarn {

// The mixer's weight set for the next bit: the selector class (0..9) plus 10 times the previous
// byte's top three bits. The class of a running match grows with its length: 5 up to length 7,
// 6 from 8, 7 from 12, 8 from 16 and 9 from 32; without a match it counts the known contexts
// (0..4).
class WeightSelector {
 public:
  static constexpr int kClasses = 10;
  static constexpr int kSets = kClasses * 8;
  static_assert(kSets == 80);

  static int select(const MatchInput& match, const SlotStates& states, int prevByte) {
    const int selectorClass = match.length > 0 ? kMatchClass[static_cast<std::size_t>(match.length)]
                                               : states.knownContexts();
    return selectorClass + kClasses * (prevByte >> 5);
  }

 private:
  static constexpr std::array<std::uint8_t, MatchPredictor::kMaxLength + 1> kMatchClass = [] {
    std::array<std::uint8_t, MatchPredictor::kMaxLength + 1> table{};
    for (int length = 1; length <= MatchPredictor::kMaxLength; ++length) {
      table[length] = static_cast<std::uint8_t>(5 + (length >= 8) + (length >= 12) +
                                                (length >= 16) + (length >= 32));
    }
    return table;
  }();
};

// Predicts each bit from six bit-history contexts (order 1, the last 2, 3, 4 and 6 bytes, and the
// current word), a match predictor and a learnt mixture of these, refined twice.
//
// One instance carries a whole run: it is never reset, so every compressed block continues the
// model that the blocks before it left, and compressor and decompressor stay identical only by
// feeding it the same bits in the same order. Its tables take about 386 MiB with the format's
// sizes, almost all in the history table and the match predictor.
//
// The work of a bit is a chain of stages, each owning its components and handing the next a
// small record; nothing flows back except the bits themselves:
//
//   bit ─┬─> ContextSlots ─ SlotStates ─> SlotMaps ─ inputs 1..6 ─┐
//        └─> MatchPredictor ─ MatchInput (input 0, length) ──────┴─> mixer ─> Refiners ─> p
//
// update() runs them one after another for each bit, as decoding must, since it learns a bit
// only once it is decoded. When compressing, every bit is known in advance, and the pipeline
// (model/predictor_pipeline.h) runs the same stages on threads over batches of bits.
class ContextPredictor {
 public:
  static constexpr int kMixerInputs = SlotStates::kSlots + 1;  // the match predictor is input 0
  using Mixer = LogisticMixer<kMixerInputs>;

  // Huge pages are zeroed whole, which a small file pays for (2026-12-22: with huge pages from
  // the start, a 1 KB file took 72 ms and 325 MiB); from about 100 KB on they are faster.
  static constexpr std::int64_t kHugePagesAfter = 128 << 10;

  // `expectedBytes`: what the run is known to code, if anything, before the model exists; its
  // tables start on huge pages if that is enough to gain from them, else on small ones.
  explicit ContextPredictor(const ModelSizes& sizes = {}, std::int64_t expectedBytes = 0);
  ContextPredictor(const ContextPredictor&) = delete;
  ContextPredictor& operator=(const ContextPredictor&) = delete;

  // The probability, 0..4095 scaled by 4096, that the next bit is 1.
  int probability() const { return prediction_; }

  // Learns `bit` (0 or 1), the bit just coded, and computes the probability of the next one.
  void update(int bit) {
    position_.advance(
        bit, [&]<int kBitCount>(const Position<kBitCount>& position) { learn(bit, position); });
  }

  // Codes one byte, most significant bit first, and returns it: for each bit, `codeBit(bit, p)`
  // codes it with the probability p of a 1 and returns the bit coded (when compressing, its
  // argument, a bit of `byte`), which the model then learns. Requires: the model stands at a
  // byte boundary, as it always does between the bytes of a block.
  template <class CodeBit>
  [[gnu::always_inline]] int codeByte(int byte, CodeBit&& codeBit) {
    return codeByteWith(byte, codeBit,
                        [&](int bit, const auto& position) { learn(bit, position); });
  }

  // codeByte() for a coder that knows its bytes in advance: `lookups` are the history-table
  // lookups of `byte`, planned by a ContextSlots::LookupPlanner, and `ahead`, if not null, those
  // of the byte ContextSlots::kFetchAheadBytes later, whose groups the model starts fetching.
  template <class CodeBit>
  [[gnu::always_inline]] int codeByte(int byte, CodeBit&& codeBit,
                                      const ContextSlots::ByteLookups& lookups,
                                      const ContextSlots::ByteLookups* ahead) {
    return codeByteWith(byte, codeBit, [&](int bit, const auto& position) {
      learn(bit, position,
            [&](SlotStates& states) { slots_.update(bit, position, states, lookups, ahead); });
    });
  }

  // Counts `bytes` more bytes that the run codes. Once it has coded enough to gain from huge
  // pages (zeroing one costs a small file more than its cached translations save), the tables
  // move to them; expectBytes() does so at once for a run that will code enough. Called by the
  // thread that runs the stages, or while no pipeline run is under way.
  void countBytes(std::int64_t bytes) {
    coded_ += bytes;
    if (wantsHugePages(coded_)) [[unlikely]]
      switchToHugePages(true);
  }
  void expectBytes(std::int64_t bytes) {
    if (wantsHugePages(coded_ + bytes)) switchToHugePages(true);
  }
  // countBytes() for the thread that codes while a pipeline runs the stages: the stages' threads
  // learn of huge pages from the batches (onHugePages) and tell their tables themselves.
  void countPipelinedBytes(std::int64_t bytes) {
    coded_ += bytes;
    if (wantsHugePages(coded_)) [[unlikely]]
      switchToHugePages(false);
  }
  bool onHugePages() const { return hugePages_; }

  // The stages, for the pipeline that runs them on threads.
  ContextSlots& slots() { return slots_; }
  MatchPredictor& match() { return match_; }
  SlotMaps& maps() { return maps_; }
  Mixer& mixer() { return mixer_; }
  Refiners& refiners() { return refiners_; }
  // Where the model stands after the pipeline has run: the position past the last bit it
  // learnt and the probability of the next one.
  const BitPosition& position() const { return position_; }
  void resume(const BitPosition& position, int prediction) {
    position_ = position;
    prediction_ = prediction;
  }

  // For tests.
  int order1State(int index) const { return slots_.order1State(index); }
  std::uint32_t wordHash() const { return slots_.wordHash(); }

 private:
  // The eight bits of codeByte(), each learnt by `learnBit(bit, position)`.
  template <class CodeBit, class LearnBit>
  [[gnu::always_inline]] int codeByteWith(int byte, CodeBit& codeBit, LearnBit&& learnBit) {
    assert(position_.bitCount == 0);
    int coded = 0;
    // Always inlined, as the compiler at times makes the eight bits a function of their own,
    // called for each byte (2026-12-22, compressing 4 MiB of text on one thread: 3.15 -> 2.77 s).
    [&]<int... kBits>(std::integer_sequence<int, kBits...>) __attribute__((always_inline)) {
      ((coded = coded * 2 + codeBit((byte >> (7 - kBits)) & 1, prediction_),
        learnBit(coded & 1, position_.advance<(kBits + 1) % 8>(coded & 1))),
       ...);
    }
    (std::make_integer_sequence<int, 8>{});
    return coded;
  }

  // update() for a bit whose position is known when compiling: the slots work out their own
  // lookups. A decoder learns a byte only bit by bit, so it cannot plan the byte's lookups as a
  // compressor does, and fetches what it can guess instead: while a match runs, the groups of the
  // byte it expects, a whole byte early (2026-12-22, decoding 4 MiB of x86 code: 3.53 -> 3.36 s);
  // with no match, those after both bytes that the last bit may complete (16 MiB of x86 code:
  // 15.84 -> 14.68 s). What else was tried is in docs/performance.md.
  template <int kBitCount>
  [[gnu::always_inline]] void learn(int bit, const Position<kBitCount>& position) {
    learn(bit, position, [&](SlotStates& states) { slots_.update(bit, position, states); });
    if constexpr (kBitCount == 0) {
      const int expected = match_.expectedByte();
      if (expected >= 0) slots_.prefetchByte(static_cast<std::uint32_t>(expected));
    } else if constexpr (kBitCount == 7) {
      if (match_.expectedByte() < 0) {
        for (std::uint32_t last = 0; last < 2; ++last) {
          slots_.prefetchAfter((static_cast<std::uint32_t>(position.partialByte) * 2 + last) &
                               0xFF);
        }
      }
    }
  }

  // One bit's work, stage after stage; `position` is past `bit`, and `updateSlots(states)` runs
  // the context slots' stage. Every stage first learns the bit, then predicts. Inlined into the
  // coding loops, where the compiler can keep values in registers from one stage to the next:
  // 2026-12-22, 563 -> 537 instructions per decoded bit.
  template <int kBitCount, class UpdateSlots>
  [[gnu::always_inline]] void learn(int bit, const Position<kBitCount>& position,
                                    UpdateSlots&& updateSlots) {
    refiners_.prefetch(position);
    SlotStates states;
    updateSlots(states);
    // The mixer learns first, so that the inputs of the next bit can go straight into it.
    mixer_.train(bit);
    const MatchInput match = match_.update(bit, position);
    // The mixer's sum is built as the inputs come, from the values in hand rather than from
    // the inputs stored a moment ago, which the stores in between might have changed for all
    // the compiler knows (2026-12-22: 523 -> 508 instructions a decoded bit).
    const std::int32_t* const weights =
        mixer_.selectSet(WeightSelector::select(match, states, position.prevByte));
    mixer_.setInput(0, match.logit);
    std::uint32_t dot = Mixer::term(weights, 0, match.logit);
    maps_.update(bit, states, [&](int k, int logit) {
      mixer_.setInput(k + 1, logit);
      dot += Mixer::term(weights, k + 1, logit);
    });
    const int mixed = mixer_.finishLogit(dot);
    prediction_ = refiners_.update(bit, mixed, position);
  }

  // In the order the components are created. Each stage's on lines of its own: in the pipeline
  // every stage writes its members, its selected entries among them, for every bit, each on its
  // own core, and a cache line that two of them shared would pass between two cores all the
  // time. 128 bytes, as cores fetch lines in pairs.
  static constexpr std::size_t kStageAlignment = 128;
  alignas(kStageAlignment) ContextSlots slots_;
  alignas(kStageAlignment) SlotMaps maps_;
  alignas(kStageAlignment) Refiners refiners_;
  alignas(kStageAlignment) Mixer mixer_;
  alignas(kStageAlignment) MatchPredictor match_;
  alignas(kStageAlignment) BitPosition position_;
  std::int32_t prediction_ = 2048;
  bool wantsHugePages(std::int64_t coded) const { return coded >= kHugePagesAfter && !hugePages_; }
  // `tellTables`: the caller is the thread that runs the stages, or no pipeline run is under way.
  // Only this model's tables move: the process may hold others, on other threads.
  [[gnu::noinline, gnu::cold]] void switchToHugePages(bool tellTables) {
    hugePages_ = true;
    usePages(coded_ > 0 ? Pages::hugeWithTouched : Pages::huge);
    if (tellTables) {
      slots_.pagesBecameHuge();
      match_.pagesBecameHuge();
    }
  }
  // Has the large tables that may lie on small pages take `pages`; those that the model fills
  // itself (the refiners' knots) take huge ones when they are made.
  void usePages(Pages pages) const {
    slots_.usePages(pages);
    match_.usePages(pages);
  }

  std::int64_t coded_ = 0;
  bool hugePages_ = false;
};

// The one model of a run, created when the run codes its first byte: until then it costs
// nothing, so listing, storing and empty files need no model memory.
class LazyModel {
 public:
  explicit LazyModel(const ModelSizes& sizes = {}) : sizes_(sizes) {}

  ContextPredictor& get() {
    if (!model_) [[unlikely]]
      create();
    return *model_;
  }
  bool created() const { return model_ != nullptr; }
  // Replaces the model by a fresh one in the initial state, as a segment of format 2 begins, for
  // a segment of `bytes` bytes (expectBytes()); the old one's tables go back first, so the new
  // one takes them again.
  void renew(std::int64_t bytes) {
    model_.reset();
    expected_ = bytes;
    create();
  }

  // The run will code at least `bytes` more bytes: ContextPredictor::expectBytes(), also before
  // the model exists, whose tables then start on the pages that many bytes call for. A run that
  // knows its size before its first byte touches no small page it would move afterwards, which
  // beats copying them over (2026-12-24, 2,000 files of 4,000 bytes on one thread: 78,438 ->
  // 560 page faults, 3.52 -> 3.23 s; docs/performance.md).
  void expectBytes(std::int64_t bytes) {
    if (model_) {
      model_->expectBytes(bytes);
    } else {
      expected_ = std::max(expected_, bytes);
    }
  }

 private:
  [[gnu::noinline, gnu::cold]] void create() {
    model_ = std::make_unique<ContextPredictor>(sizes_, expected_);
  }

  ModelSizes sizes_;
  std::int64_t expected_ = 0;
  std::unique_ptr<ContextPredictor> model_;
};

}  // namespace tarn
