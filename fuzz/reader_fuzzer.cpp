// Property: any bytes given to the library's reader, through tarn.h as a program outside tarn
// calls it, give entries and then TARN_EOF, or a damage code; never another code, a crash, a hang
// or a leak. A handle that failed stays failed with the same code, and reading from it reads
// nothing.
#include <cstdint>
#include <vector>

#include "common/tarn_api.h"
#include "fuzz_support.h"
#include "lib/handle.h"

namespace {

// The bytes that reading may decode from one input, as archive_extract_fuzzer allows: a
// confident model decodes thousands of bytes from one payload byte.
constexpr std::int64_t kDecodeLimit = 1024;

bool isDamage(int code) {
  return code == TARN_E_TRUNCATED || code == TARN_E_CORRUPT || code == TARN_E_MODE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarn_handle* const reader = tarn_reader_new();
  FUZZ_ASSERT(reader != nullptr);
  // Small models under libFuzzer (fuzz_support.h), the format's in the replays.
  tarn::lib::setModelSizes(reader, tarn::fuzz::kModelSizes);
  const int opened = tarn_reader_open_memory(reader, data, size);
  if (opened != TARN_OK) {
    FUZZ_ASSERT(opened == TARN_E_NOT_ARCHIVE);
    tarn_free(reader);
    return 0;
  }
  const int format = tarn_reader_format(reader);
  if (format != TARN_FORMAT_1) {
    // Formats 2 and 3 are also tested: every check and every segment decoded, nothing written.
    tarn_handle* const tester = tarn_reader_new();
    tarn::lib::setModelSizes(tester, tarn::fuzz::kModelSizes);
    tarn_reader_set_threads(tester, 1);
    FUZZ_ASSERT(tarn_reader_open_memory(tester, data, size) == TARN_OK);
    const int tested = tarn_reader_test(tester);
    // Format 3's damaged end record or catalogue, or a cut, names nothing: a damage code.
    FUZZ_ASSERT(tested == TARN_OK || tested == TARN_DAMAGED ||
                (format == TARN_FORMAT_3 && isDamage(tested)));
    tarn_free(tester);
  }
  std::int64_t budget = kDecodeLimit;
  std::vector<std::uint8_t> buffer(256);
  int code = TARN_OK;
  tarn_entry entry{};
  while ((code = tarn_reader_next(reader, &entry)) == TARN_OK) {
    // Format 3 gives no entry a size in the archive: its bytes may be any other entry's too.
    FUZZ_ASSERT(entry.size >= 0 &&
                (format == TARN_FORMAT_3 ? entry.packed == 0 : entry.packed >= 10));
    FUZZ_ASSERT(entry.mode == TARN_STORE || entry.mode == TARN_COMPRESS);
    ptrdiff_t n = 0;
    while (budget > 0 && (n = tarn_reader_read(reader, buffer.data(), buffer.size())) > 0) {
      FUZZ_ASSERT(static_cast<std::size_t>(n) <= buffer.size());
      budget -= n;
    }
    if (n < 0) {
      code = static_cast<int>(n);
      break;
    }
    // Out of budget in the middle of an entry: the next call would decode the rest of its block.
    if (budget <= 0) break;
  }
  if (code != TARN_OK && code != TARN_EOF) {
    FUZZ_ASSERT(isDamage(code));
    // Dead: the same code again, and nothing else.
    FUZZ_ASSERT(tarn_reader_next(reader, &entry) == code);
    FUZZ_ASSERT(tarn_reader_read(reader, buffer.data(), 1) == code);
  }
  tarn_free(reader);
  return 0;
}
