// Format 2's blocks, decoded from a segment's body in memory: on the thread that holds the
// segment, by the library's reader, and again at a segment's turn where it decodes to more than a
// reader keeps in memory. Its loop is apart from format 1's (block_stream.cpp), whose layout by
// the compiler it would otherwise change.
#include <algorithm>

#include "coder/block_stream.h"
#include "coder/compress_file.h"

namespace tarn {

namespace {

// A segment's payload in memory: reading past it gives zeros and is remembered.
class MemoryPayload {
 public:
  MemoryPayload(const std::uint8_t* begin, std::int32_t size) : at_(begin), end_(begin + size) {}
  std::uint32_t nextByte() {
    if (at_ == end_) [[unlikely]] {
      overrun_ = true;
      return 0;
    }
    return *at_++;
  }
  bool overrun() const { return overrun_; }
  bool consumedExactly() const { return !overrun_ && at_ == end_; }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
  bool overrun_ = false;
};

// Decodes `count` bytes to `out` (none: drops them) and returns where the next byte goes; nothing
// is counted for the progress line, which only the command's thread draws. Out of line: inlined
// into the decoder's loop, the model's path took 5% more instructions (2027-01-03, callgrind,
// tarn x of a 1.3 MB format 2 archive on one thread: 5.79 against 5.51 billion).
[[gnu::noinline]] std::uint8_t* decodeBytes(
    BinaryCoder<CoderMode::decompress, MemoryPayload>& coder, ContextPredictor& model,
    std::uint8_t* out, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const int b = coder.codeByte(model, 0);
    if (out != nullptr) *out++ = static_cast<std::uint8_t>(b);
  }
  return out;
}

}  // namespace

struct SegmentBlockDecoder::Coder {
  Coder(const std::uint8_t* payload, std::int32_t csize) : source(payload, csize), coder(source) {}
  MemoryPayload source;
  BinaryCoder<CoderMode::decompress, MemoryPayload> coder;
};

SegmentBlockDecoder::SegmentBlockDecoder(const std::uint8_t* payload, std::int32_t usize,
                                         std::int32_t csize)
    : coder_(std::make_unique<Coder>(payload, csize)), remaining_(usize) {}

SegmentBlockDecoder::~SegmentBlockDecoder() = default;

std::int32_t SegmentBlockDecoder::decode(std::uint8_t* out, std::int32_t count,
                                         ContextPredictor& model, bool& sound) {
  // In pieces, so that a block whose usize lies stops soon after its payload runs out.
  constexpr std::int32_t kPiece = 1 << 12;
  std::int32_t done = 0;
  while (done < count && remaining_ > 0 && sound) {
    const std::int32_t n = std::min({count - done, remaining_, kPiece});
    model.countBytes(n);
    out = decodeBytes(coder_->coder, model, out, n);
    done += n;
    remaining_ -= n;
    if (coder_->source.overrun()) sound = false;
  }
  if (remaining_ == 0 && !coder_->source.consumedExactly()) sound = false;
  return done;
}

bool decodeSegmentBlock(const std::uint8_t* payload, std::int32_t usize, std::int32_t csize,
                        ContextPredictor& model, std::uint8_t* output) {
  SegmentBlockDecoder decoder(payload, usize, csize);
  bool sound = true;
  decoder.decode(output, usize, model, sound);
  return sound;
}

template bool compressFile<MemoryInput, BodyWriter>(MemoryInput&, BodyWriter&, Compressor&);

}  // namespace tarn
