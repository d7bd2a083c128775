#include "coder/block_stream.h"

#include "common/block_format.h"
#include "common/messages.h"
#include "common/progress.h"
#include "common/report.h"

namespace tarn {

namespace {

// The smallest payload: the four closing bytes.
constexpr std::int32_t kMinCompressedSize = 4;

// Hands the decoder the payload of one block and holds it to the block's csize.
class PayloadReader {
 public:
  PayloadReader(ByteReader& archive, std::int32_t usize, std::int32_t csize)
      : archive_(archive), usize_(usize), csize_(csize), remaining_(csize) {}

  std::uint32_t nextByte() {
    if (remaining_ == 0) [[unlikely]]
      corrupted();  // needs more than the block holds
    --remaining_;
    const int c = archive_.get();
    if (c < 0) [[unlikely]]
      fatal(msg::kUnexpectedEnd);
    return static_cast<std::uint32_t>(c);
  }

  // Requires: the block has been decoded in full.
  void checkConsumed() const {
    if (remaining_ != 0) corrupted();  // leaves payload bytes unread
  }

 private:
  [[noreturn]] void corrupted() const {
    fatal(msg::kArchiveCorrupted, usize_, csize_, kCompressedMode,
          static_cast<long long>(archive_.position()));
  }

  ByteReader& archive_;
  std::int32_t usize_;
  std::int32_t csize_;
  std::int32_t remaining_;
};

}  // namespace

bool compressFile(ByteReader& input, ByteWriter& archive, ContextPredictor& model,
                  BlockBuffer& buffer) {
  BinaryCoder<CoderMode::compress, ContextPredictor, ByteWriter> coder(model, archive, buffer);
  for (int c; (c = input.get()) >= 0;) {
    coder.countByte();
    for (int n = 7; n >= 0; --n) coder.codeBit((c >> n) & 1);
    if (coder.blockFull()) coder.flushBlock();
  }
  if (input.failed()) return false;
  coder.flushBlock();
  return true;
}

void decompressBlock(ByteReader& archive, ByteWriter* output, ContextPredictor& model) {
  const std::int32_t usize = readBE32(archive);
  const std::int32_t csize = readBE32(archive);
  if (archive.reachedEnd()) fatal(msg::kUnexpectedEnd);
  if (usize < 0 || csize < kMinCompressedSize) {
    fatal(msg::kArchiveCorrupted, usize, csize, kCompressedMode,
          static_cast<long long>(archive.position()));
  }
  PayloadReader payload(archive, usize, csize);
  BinaryCoder<CoderMode::decompress, ContextPredictor, PayloadReader> coder(model, payload);
  for (std::int32_t i = 0; i < usize; ++i) {
    int b = 0;
    for (int n = 0; n < 8; ++n) b = b * 2 + coder.codeBit(0);
    if (output != nullptr) output->put(static_cast<std::uint8_t>(b));
    countProgress(1);
  }
  payload.checkConsumed();
}

}  // namespace tarn
