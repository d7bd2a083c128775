/*
 * Turns the catalogue, the table of segments and of files with their places in the stream, into
 * bytes and back, and packs the catalogue header and end record into format 2's records. The
 * catalogue's bytes hold neither the number of segments nor of entries, so the decoder must be
 * given both. Encoder and decoder walk the fields in the same order and keep the same running end
 * of the last run, so a change to one needs its match in the other.
 */
#include "archive/format3/catalogue.h"

#include "common/big_endian.h"
#include "common/block_format.h"

namespace tarn {

std::int64_t CatalogueEntry::size() const {
  std::int64_t bytes = 0;
  for (const StreamRun& run : runs) bytes += run.length;
  return bytes;
}

namespace {

// Big-endian, the low `bytes` bytes of `value`: 0x1234 in 2 bytes gives 0x12, 0x34.
void append(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads fixed fields from the catalogue's bytes; `ok` stays false once a read goes past them.
class Fields {
 public:
  Fields(const std::uint8_t* bytes, std::size_t size) : at_(bytes), end_(bytes + size) {}
  std::uint64_t take(int bytes) {
    // Compares what is left rather than advancing first, so no pointer is formed past the end.
    if (end_ - at_ < bytes) {
      ok = false;
      // Makes later reads fail too, giving zeros. done() then holds as well, so it proves a full
      // read only together with `ok`.
      at_ = end_;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | *at_++;
    return value;
  }
  // The bytes up to the next 0x00, which it passes.
  std::optional<std::string> name() {
    const std::uint8_t* const start = at_;
    while (at_ < end_ && *at_ != 0) ++at_;
    if (at_ == end_) {
      ok = false;
      return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(at_ - start));
    ++at_;
    return text;
  }
  bool done() const { return at_ == end_; }
  bool ok = true;

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

}  // namespace

std::vector<std::uint8_t> encodeCatalogue(const Catalogue& catalogue) {
  std::vector<std::uint8_t> out;
  for (const CatalogueSegment& segment : catalogue.segments) {
    append(out, segment.bodyLength, 8);
    append(out, segment.streamBytes, 8);
  }
  // Carried across entries, not reset for each. A run that lies before `end` wraps: with `end` 100
  // and offset 40 the field is 2^64 - 60, which the decoder's addition turns back into 40.
  std::int64_t end = 0;
  for (const CatalogueEntry& entry : catalogue.entries) {
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.push_back(0);
    out.push_back(entry.mode);
    append(out, entry.attributes.permissions, 2);
    append(out, static_cast<std::uint64_t>(entry.attributes.seconds), 8);
    append(out, entry.attributes.nanoseconds, 4);
    append(out, entry.runs.size(), 4);
    for (const StreamRun& run : entry.runs) {
      // From the end of the run before: files laid one after another give zeros.
      append(out, static_cast<std::uint64_t>(run.offset - end), 8);
      append(out, static_cast<std::uint64_t>(run.length), 8);
      end = run.offset + run.length;
    }
  }
  return out;
}

std::optional<Catalogue> decodeCatalogue(const std::uint8_t* bytes, std::size_t size,
                                         std::uint32_t segments, std::uint32_t entries) {
  Fields in(bytes, size);
  Catalogue catalogue;
  std::uint64_t stream = 0;
  for (std::uint32_t i = 0; i < segments && in.ok; ++i) {
    CatalogueSegment& place = catalogue.segments.emplace_back();
    place.bodyLength = in.take(8);
    place.streamBytes = in.take(8);
    // The zero checks also stop a truncated table here, since a failed take() gives 0.
    if (place.bodyLength == 0 || place.bodyLength > kMaxBodyLength || place.streamBytes == 0 ||
        place.streamBytes > kMaxSegmentStream) {
      return std::nullopt;
    }
    stream += place.streamBytes;
  }
  std::uint64_t end = 0;
  for (std::uint32_t i = 0; i < entries && in.ok; ++i) {
    CatalogueEntry& entry = catalogue.entries.emplace_back();
    std::optional<std::string> name = in.name();
    if (!name || name->empty() || name->size() > static_cast<std::size_t>(kMaxNameLength)) {
      return std::nullopt;
    }
    entry.name = std::move(*name);
    entry.mode = static_cast<std::uint8_t>(in.take(1));
    entry.attributes.permissions = static_cast<std::uint32_t>(in.take(2));
    entry.attributes.seconds = static_cast<std::int64_t>(in.take(8));
    entry.attributes.nanoseconds = static_cast<std::uint32_t>(in.take(4));
    const std::uint64_t runs = in.take(4);
    // A run takes 16 bytes, so 100 bytes cannot hold more than 6; a larger count is refused before
    // its loop begins.
    if ((entry.mode != kCompressedMode && entry.mode != kStoredMode) ||
        entry.attributes.permissions > 07777 || entry.attributes.nanoseconds >= 1000000000 ||
        runs > size / 16) {
      return std::nullopt;
    }
    for (std::uint64_t r = 0; r < runs && in.ok; ++r) {
      const std::uint64_t start = end + in.take(8);  // modulo 2^64, as written
      const std::uint64_t length = in.take(8);
      // `start` is checked first so that the subtraction cannot wrap, and `start + length` is
      // never formed unchecked. With a stream of 100, a run at 90 may have 10 bytes but not 11.
      if (length == 0 || start >= stream || length > stream - start) return std::nullopt;
      entry.runs.push_back({static_cast<std::int64_t>(start), static_cast<std::int64_t>(length)});
      end = start + length;
    }
  }
  // Bytes left over are refused as well as missing ones.
  if (!in.ok || !in.done()) return std::nullopt;
  return catalogue;
}

Record encodeCatalogueHeader(const CatalogueHeader& header) {
  return sealRecord(kCatalogueTag,
                    {header.entries, header.bodyLength, header.catalogueBytes, header.bodyCrc});
}

std::optional<CatalogueHeader> decodeCatalogueHeader(const Record& record) {
  const std::optional<RecordFields> f = openRecord(kCatalogueTag, record);
  if (!f) return std::nullopt;
  return CatalogueHeader{f->first, f->second, f->third, f->fourth};
}

// Format 2's end record, its third field the catalogue's place where format 2 counts the files'
// bytes.
Record encodeEndRecord3(const EndRecord3& end) {
  return encodeEndRecord({end.segments, end.archiveLength, end.catalogueOffset});
}

// Format 2's end record passes this check too, having the same tag and layout, so the caller must
// already know the format.
std::optional<EndRecord3> decodeEndRecord3(const Record& record) {
  const std::optional<EndRecord> end = decodeEndRecord(record);
  if (!end) return std::nullopt;
  return EndRecord3{end->segments, end->archiveLength, end->fileBytes};
}

}  // namespace tarn
