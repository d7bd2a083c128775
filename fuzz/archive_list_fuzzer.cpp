// Property: any bytes opened as an archive of any format and walked by the listing either give a
// listing whose sizes add up or are rejected with a damage code; nothing crashes, hangs or leaks,
// and no model is needed but for format 3's catalogue.
#include <cstdint>

#include "archive/format.h"
#include "archive/format2/read_segments.h"
#include "archive/format2/segments.h"
#include "archive/format3/read_format3.h"
#include "archive/list.h"
#include "common/failure.h"
#include "fuzz_support.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader archive = fuzz::memoryReader(data, size);
  const int version = readHeader(archive);
  if (version == kFormatVersion2) {
    // Format 2: the entries' sizes add up, and the total is the file's size.
    try {
      double dataSum = 0;
      const Listing listing =
          walkSegments(archive, static_cast<std::int64_t>(size), [&](const ListedEntry& entry) {
            FUZZ_ASSERT(!entry.name.empty() && entry.name.size() <= 1023);
            FUZZ_ASSERT(entry.mode == 's' || entry.mode == 'c');
            FUZZ_ASSERT(entry.dataSize >= 0 && entry.archiveSize >= entry.name.size() + 36);
            dataSum += entry.dataSize;
          });
      FUZZ_ASSERT(listing.dataSize == dataSum);
      FUZZ_ASSERT(listing.archiveSize == static_cast<double>(size));
    } catch (const Failure& failure) {
      FUZZ_ASSERT(failure.code == TARN_E_TRUNCATED || failure.code == TARN_E_CORRUPT);
    }
    return 0;
  }
  if (version == kFormatVersion3) {
    // Format 3: the catalogue's entries are named, and their runs lie in the stream.
    try {
      LazyModel model(fuzz::kModelSizes);
      const Format3Layout layout = readCatalogue(archive, static_cast<std::int64_t>(size), model);
      std::uint64_t stream = 0;
      for (const CatalogueSegment& segment : layout.catalogue.segments)
        stream += segment.streamBytes;
      for (const CatalogueEntry& entry : layout.catalogue.entries) {
        FUZZ_ASSERT(!entry.name.empty() && entry.name.size() <= 1023);
        FUZZ_ASSERT(entry.mode == 's' || entry.mode == 'c');
        for (const StreamRun& run : entry.runs) {
          FUZZ_ASSERT(run.length > 0 &&
                      static_cast<std::uint64_t>(run.offset + run.length) <= stream);
        }
      }
    } catch (const Failure& failure) {
      FUZZ_ASSERT(failure.code == TARN_E_TRUNCATED || failure.code == TARN_E_CORRUPT);
    }
    return 0;
  }
  if (version != kFormatVersion) return 0;
  try {
    double dataSum = 0;
    double archiveSum = kArchiveHeaderSize;
    const Listing listing = walkEntries(archive, [&](const ListedEntry& entry) {
      FUZZ_ASSERT(!entry.name.empty() || archiveSum == kArchiveHeaderSize);
      FUZZ_ASSERT(entry.name.size() <= 1023);
      FUZZ_ASSERT(entry.mode == 's' || entry.mode == 'c');
      FUZZ_ASSERT(entry.dataSize >= 0 && entry.archiveSize >= entry.name.size() + 10);
      dataSum += entry.dataSize;
      archiveSum += entry.archiveSize;
    });
    FUZZ_ASSERT(listing.dataSize == dataSum);
    FUZZ_ASSERT(listing.archiveSize == archiveSum);
    // Names of up to 1023 bytes are counted in full, so a whole archive's sizes are its size.
    if (!listing.cut && size < 1023) FUZZ_ASSERT(listing.archiveSize == static_cast<double>(size));
  } catch (const Failure& failure) {
    FUZZ_ASSERT(failure.code == TARN_E_CORRUPT || failure.code == TARN_E_MODE);
  }
  return 0;
}
