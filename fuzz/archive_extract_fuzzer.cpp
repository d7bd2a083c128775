// Property: any bytes opened as an archive of format 1 and extracted into memory with a fresh
// model are either extracted or rejected with a damage code, any of format 2 tested and
// extracted, both finding the same damage, and any of format 3 tested; nothing crashes, hangs or
// leaks, and no file is created outside the output folder.
#include <cstdint>

#include "archive/extract.h"
#include "archive/format.h"
#include "archive/format2/read_segments.h"
#include "archive/format2/segments.h"
#include "archive/format3/read_format3.h"
#include "common/failure.h"
#include "fuzz_support.h"
#include "model/context_predictor.h"

using namespace tarn;

namespace {

// The bytes that the compressed blocks of one input may decode in all: four times the small
// model's match buffer. A confident model turns one payload byte into thousands of bytes, so
// without a cap a 1 KB input could run for seconds; with it, an input costs at most about half a
// millisecond more than its parsing.
constexpr std::int64_t kDecodeLimit = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader archive = fuzz::memoryReader(data, size);
  const int version = readHeader(archive);
  if (version == kFormatVersion2) {
    // Format 2 is tested, every segment checked and decoded, nothing written: whole or not, the
    // answer is a value, and only a failure to write would throw. Its checks keep the fuzzer's
    // changes from reaching the decoder but through the seeds' own blocks. Then it is extracted
    // into memory, on one thread or two, with at most 4 KiB of a segment's decoded bytes kept in
    // memory, so that a segment that decodes to more is decoded again at its turn.
    NoFolder none;
    Session session;
    const bool whole = readSegments(archive, static_cast<std::int64_t>(size), {}, none, session, 1,
                                    {fuzz::kModelSizes})
                           .whole;
    ByteReader again = fuzz::memoryReader(data, size);
    readHeader(again);
    fuzz::MemoryFolder folder;
    Session extracting;
    FUZZ_ASSERT(readSegments(again, static_cast<std::int64_t>(size), {}, folder, extracting,
                             static_cast<int>(size % 2 + 1), {fuzz::kModelSizes, 1 << 12})
                    .whole == whole);
    for (const auto& [path, file] : folder.files) {
      const std::optional<std::string> safe = safeOutputPath(path);
      FUZZ_ASSERT(safe && *safe == path);
    }
    return 0;
  }
  if (version == kFormatVersion3) {
    // Format 3 is tested likewise; only a damaged end record or catalogue, or a cut, throws.
    NoFolder none;
    Session session;
    try {
      readFormat3(archive, static_cast<std::int64_t>(size), {}, none, session, 1,
                  {fuzz::kModelSizes});
    } catch (const Failure& failure) {
      FUZZ_ASSERT(failure.code == TARN_E_TRUNCATED || failure.code == TARN_E_CORRUPT);
    }
    return 0;
  }
  if (version != kFormatVersion) return 0;
  fuzz::MemoryFolder folder;
  // A fresh model per input, small under libFuzzer (fuzz_support.h): an input costs what it
  // decodes.
  LazyModel model(fuzz::kModelSizes);
  std::int64_t budget = kDecodeLimit;
  Session session;
  try {
    extractEntries(archive, {}, folder, model, session, &budget);
  } catch (const Failure& failure) {
    FUZZ_ASSERT(failure.code == TARN_E_TRUNCATED || failure.code == TARN_E_CORRUPT ||
                failure.code == TARN_E_MODE);
  }
  std::size_t written = 0;
  for (const auto& [path, file] : folder.files) {
    const std::optional<std::string> safe = safeOutputPath(path);
    FUZZ_ASSERT(safe && *safe == path);
    written += file->contents().size();
  }
  // Stored bytes are copies of the input, decoded ones come out of the budget.
  FUZZ_ASSERT(written <= size + static_cast<std::size_t>(kDecodeLimit - budget));
  return 0;
}
