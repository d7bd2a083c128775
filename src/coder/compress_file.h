// compressFile(), for the two files that instantiate it: block_stream.cpp for the archive and
// segment_block.cpp for a segment's body. Apart, since the model's code that it inlines is large:
// both in one file, the compiler inlined less of format 1's decoding loop there (2026-12-24: 508
// -> 539 instructions a decoded bit).
#pragma once

#include <array>
#include <vector>

#include "coder/block_stream.h"

namespace tarn {

namespace compress_detail {

// Compresses `first` and the rest of `input` on this thread. The bytes are read ahead, so that
// the history-table lookups of each are planned, and fetched, a few bytes before the model
// needs them, as the pipeline's context stage does.
// `session`, if given, is asked for a cancel and told the progress once every chunk; a segment's
// thread has none, as it must not call back.
template <class Input, class Coder>
inline void compressSerially(Input& input, int first, Coder& coder, ContextPredictor& predictor,
                             Session* session) {
  constexpr std::size_t kAhead = ContextSlots::kFetchAheadBytes;
  constexpr std::size_t kChunk = Compressor::kSerialReadBytes;
  std::vector<std::uint8_t> bytes(kChunk);
  // The lookups of the bytes from the one being coded up to kAhead after it, by position modulo
  // the ring's size.
  std::array<ContextSlots::ByteLookups, kAhead + 1> planned;
  ContextSlots::LookupPlanner planner(predictor.slots());
  bytes[0] = static_cast<std::uint8_t>(first);
  std::size_t count = 1 + input.read(bytes.data() + 1, kChunk - 1);
  while (count > 0) {
    for (std::size_t j = 0; j < kAhead && j < count; ++j) {
      planned[j] = planner.plan(bytes[j]);
      predictor.slots().prefetchLookups(planned[j]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const ContextSlots::ByteLookups* ahead = nullptr;
      if (i + kAhead < count) {
        ContextSlots::ByteLookups& next = planned[(i + kAhead) % planned.size()];
        next = planner.plan(bytes[i + kAhead]);
        ahead = &next;
      }
      coder.countByte();
      predictor.countBytes(1);
      coder.codeByte(predictor, bytes[i], planned[i % planned.size()], ahead);
      if (coder.blockFull()) coder.flushBlock();
    }
    // Once a chunk: a cancel is seen within a few milliseconds.
    if (session != nullptr) session->poll();
    count = input.read(bytes.data(), kChunk);
  }
}

}  // namespace compress_detail

template <class Input, class Out>
bool compressFile(Input& input, Out& archive, Compressor& compressor) {
  BinaryCoder<CoderMode::compress, Out> coder(archive, compressor.buffer(), compressor.session());
  // The model comes into being with the first byte, so an empty file needs none.
  const int first = input.get();
  if (first >= 0) {
    ContextPredictor& model = compressor.model().get();
    model.expectBytes(input.fileSize());
    compress_detail::compressSerially(input, first, coder, model, compressor.session());
  }
  if (input.failed()) return false;
  coder.flushBlock();
  return true;
}

}  // namespace tarn
