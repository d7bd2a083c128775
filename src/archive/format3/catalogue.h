// Format 3's records and its catalogue (docs/format.md, "Format 3"): the segment table, and each
// entry's name, mode, attributes and runs of the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/format2/segments.h"
#include "archive/format3/plan.h"

namespace tarn {

inline constexpr std::uint8_t kFormatVersion3 = 3;
inline constexpr std::uint8_t kCatalogueTag = 'C';
// The stream's bytes a segment holds, the last one what is left, or with it: format 2's 16 MiB
// (docs/performance.md, "Format 3: the plan").
inline constexpr std::int64_t kStreamSegmentBytes = std::int64_t{16} << 20;
// No segment holds more stream bytes, nor a catalogue more bytes once decoded: a reader holds
// them in memory.
inline constexpr std::uint64_t kMaxSegmentStream = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxCatalogueBytes = std::uint64_t{1} << 30;

struct CatalogueEntry {
  std::string name;
  std::uint8_t mode = 0;
  EntryAttributes attributes;
  std::vector<StreamRun> runs;
  std::int64_t size() const;
};
struct CatalogueSegment {
  std::uint64_t bodyLength = 0;
  std::uint64_t streamBytes = 0;
};
struct Catalogue {
  std::vector<CatalogueSegment> segments;
  std::vector<CatalogueEntry> entries;
};

std::vector<std::uint8_t> encodeCatalogue(const Catalogue& catalogue);
// The catalogue of `size` bytes with `segments` segments and `entries` entries, or none where
// the bytes do not make one: a field out of its range, a run outside the stream, bytes left over.
std::optional<Catalogue> decodeCatalogue(const std::uint8_t* bytes, std::size_t size,
                                         std::uint32_t segments, std::uint32_t entries);

struct CatalogueHeader {
  std::uint32_t entries = 0;
  std::uint64_t bodyLength = 0;
  std::uint64_t catalogueBytes = 0;
  std::uint32_t bodyCrc = 0;
};
Record encodeCatalogueHeader(const CatalogueHeader& header);
std::optional<CatalogueHeader> decodeCatalogueHeader(const Record& record);

struct EndRecord3 {
  std::uint32_t segments = 0;
  std::uint64_t archiveLength = 0;
  std::uint64_t catalogueOffset = 0;
};
Record encodeEndRecord3(const EndRecord3& end);
std::optional<EndRecord3> decodeEndRecord3(const Record& record);

}  // namespace tarn
