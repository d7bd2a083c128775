// The binary arithmetic coder: bits in, payload bytes out, and back.
#pragma once

#include <cassert>
#include <cstdint>

#include "common/alloc.h"
#include "common/block_format.h"
#include "common/byte_stream.h"
#include "common/session.h"

namespace tarn {

enum class CoderMode { compress, decompress };

// The compressed block buffer: 131072 bytes, allocated on first use and reused by every block of
// every compressed file of a run.
class BlockBuffer {
 public:
  static constexpr int kSize = 1 << 17;
  // A block is closed once more than this many bytes are buffered after a whole byte: one byte
  // adds at most 32 bytes and the closing adds 4, so the buffer cannot overflow.
  static constexpr int kFlushThreshold = kSize - 256;

  std::uint8_t* get() {
    if (!bytes_) [[unlikely]]
      bytes_ = allocZeroed<std::uint8_t>(kSize);
    return bytes_.get();
  }

 private:
  ZeroedArray<std::uint8_t> bytes_;
};

// Where a bit splits the interval [low, high] for probability p of a 1: low + floor(range * p' /
// 4096) with p' = p, raised to at least 1 and with 2047 coded as 2048. range is split into its
// high and low 12-bit parts so that 32-bit products suffice. The 1 takes the lower part.
inline std::uint32_t splitPoint(std::uint32_t low, std::uint32_t high, int p) {
  const auto q = static_cast<std::uint32_t>(p + (p < 2048));
  const std::uint32_t range = high - low;
  return low + (range >> 12) * q + (((range & 0xFFF) * q) >> 12);
}

// Codes bits with given probabilities; codeBit() takes them from a predictor and hands it each
// coded bit, in the same order in both directions, so that both sides feed the model the same
// bits.
//
// Compress mode: settled bytes collect in the block buffer; flushBlock() closes a block, writes it
// to `Stream` (a ByteWriter, or a segment's body, which records the progress) with its header and
// reports the entry's totals (TARN_EVENT_BLOCK).
// Decompress mode: payload bytes come from `Stream`'s nextByte(); one coder serves one block.
//
// Invariant between bits: the top bytes of low and high differ. A byte is shifted out only once
// both bounds share it, so no carry is ever needed.
template <CoderMode kMode, class Stream>
class BinaryCoder {
 public:
  // Compress mode; `session`, if given, hears of every block.
  BinaryCoder(Stream& stream, BlockBuffer& buffer, Session* session = nullptr)
      : stream_(stream), buffer_(buffer.get()), session_(session) {
    static_assert(kMode == CoderMode::compress);
  }

  // Decompress mode: takes the first four payload bytes, most significant first.
  explicit BinaryCoder(Stream& stream) : stream_(stream) {
    static_assert(kMode == CoderMode::decompress);
    for (int i = 0; i < 4; ++i) codeValue_ = (codeValue_ << 8) + stream_.nextByte();
  }

  // Codes one bit whose probability of being 1 is `p` (0..4095) and returns it. Compress mode
  // codes `bit`; decompress mode ignores it and returns the bit the payload holds. Always
  // inlined: the compiler made it a call for one bit position in four (2026-12-22, compressing
  // 4 MiB of text on one thread: 2.35 -> 2.21 s; docs/performance.md).
  [[gnu::always_inline]] int code(int bit, int p) {
    const std::uint32_t xmid = splitPoint(low_, high_, p);
    if constexpr (kMode == CoderMode::decompress) bit = codeValue_ <= xmid;
    // Selects by a mask rather than branches: a coded bit is as unpredictable as the data, and a
    // branch on it was a quarter of the mispredicted branches of decoding text (2026-12-22).
    const std::uint32_t one = 0u - static_cast<std::uint32_t>(bit);  // all ones for a 1
    high_ ^= (high_ ^ xmid) & one;
    low_ ^= (low_ ^ (xmid + 1)) & ~one;
    while (((low_ ^ high_) & 0xFF000000) == 0) {
      if constexpr (kMode == CoderMode::compress) {
        buffer_[csize_++] = static_cast<std::uint8_t>(high_ >> 24);
      }
      low_ <<= 8;
      high_ = (high_ << 8) | 255;
      if constexpr (kMode == CoderMode::decompress) {
        codeValue_ = (codeValue_ << 8) + stream_.nextByte();
      }
    }
    return bit;
  }

  // Codes one bit with `predictor`'s probability, then has the predictor learn it.
  template <class Predictor>
  int codeBit(Predictor& predictor, int bit) {
    bit = code(bit, predictor.probability());
    predictor.update(bit);
    return bit;
  }

  // Codes the eight bits of a byte likewise (when decompressing, `byte` is ignored) and returns
  // the byte coded. The predictor drives the bits, so that its work for each bit position is
  // straight code.
  // The lambda is always inlined too: the compiler made it a call for each bit once the decoding
  // loop's coder came from a header (2026-12-24, tarn x on 1 MiB of text: 520 -> 507
  // instructions a decoded bit; docs/performance.md).
  template <class Predictor>
  [[gnu::always_inline]] int codeByte(Predictor& predictor, int byte) {
    return predictor.codeByte(
        byte, [this](int bit, int p) __attribute__((always_inline)) { return code(bit, p); });
  }

  // codeByte() with the byte's planned lookups (ContextPredictor::codeByte).
  template <class Predictor, class Lookups>
  [[gnu::always_inline]] int codeByte(Predictor& predictor, int byte, const Lookups& lookups,
                                      const Lookups* ahead) {
    return predictor.codeByte(
        byte, [this](int bit, int p) { return code(bit, p); }, lookups, ahead);
  }

  // Codes the eight bits of `byte`, most significant first, with the probabilities given for
  // them, as a pipeline that knew every bit in advance found them.
  void codeByte(int byte, const std::int16_t* probabilities) {
    for (int k = 0; k < 8; ++k) code((byte >> (7 - k)) & 1, probabilities[k]);
  }

  // Counts one more whole byte into the current block.
  void countByte() { ++usize_; }
  // Whether the current block should be closed now, after a whole byte.
  bool blockFull() const { return csize_ > BlockBuffer::kFlushThreshold; }

  // Compress mode: closes the current block (four closing bytes: low's top byte and three 0xFF),
  // writes header and payload, reports the running totals and starts a new block. A block is
  // written even when it holds no byte. Decompress mode: nothing.
  void flushBlock() {
    if constexpr (kMode == CoderMode::compress) {
      buffer_[csize_++] = static_cast<std::uint8_t>(low_ >> 24);
      for (int i = 0; i < 3; ++i) buffer_[csize_++] = 0xFF;
      writeBlockHeader(stream_, kCompressedMode, static_cast<std::uint32_t>(usize_),
                       static_cast<std::uint32_t>(csize_));
      stream_.write(buffer_, static_cast<std::size_t>(csize_));
      if constexpr (requires { stream_.blockWritten(usize_, csize_); }) {
        // A segment coded on a thread of its own: its writer reports the progress in order.
        stream_.blockWritten(usize_, csize_);
      } else if (session_ != nullptr) {
        totalIn_ += usize_;
        totalOut_ += csize_ + kBlockHeaderSize;
        tarn_event event{};
        event.type = TARN_EVENT_BLOCK;
        event.bytes_in = totalIn_;
        event.bytes_out = totalOut_;
        session_->report(event);
      }
      csize_ = 0;
      usize_ = 0;
      low_ = 0;
      high_ = 0xFFFFFFFF;
    }
  }

  std::uint32_t low() const { return low_; }
  std::uint32_t high() const { return high_; }
  std::int32_t csize() const { return csize_; }

  // For tests: starts from a given interval.
  void setInterval(std::uint32_t low, std::uint32_t high) {
    low_ = low;
    high_ = high;
  }

 private:
  Stream& stream_;
  std::uint8_t* buffer_ = nullptr;  // compress mode only
  Session* session_ = nullptr;      // compress mode only
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0xFFFFFFFF;
  std::uint32_t codeValue_ = 0;  // decompress mode: the 32 payload bits in view
  std::int32_t usize_ = 0;       // whole bytes coded into the current block
  std::int32_t csize_ = 0;       // compress mode: bytes of the current block in the buffer
  // Over every block this coder has flushed.
  std::int64_t totalIn_ = 0;
  std::int64_t totalOut_ = 0;
};

}  // namespace tarn
