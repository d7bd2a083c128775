#include "archive/format3/read_format3.h"

#include "coder/block_stream.h"
#include "common/big_endian.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/failure.h"
#include "common/tarn_api.h"

namespace tarn {

namespace {

[[noreturn]] void damaged(std::int64_t offset) {
  Failure failure{TARN_E_CORRUPT};
  failure.offset = offset;
  throw failure;
}

Record readRecord(ByteReader& archive, std::int64_t at) {
  Record record{};
  if (!archive.seek(at) || archive.read(record.data(), record.size()) < record.size()) {
    failTruncated();
  }
  return record;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeStreamBody(const std::vector<std::uint8_t>& body,
                                                          std::uint64_t streamBytes,
                                                          ContextPredictor& model) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(streamBytes, kMaxBodyLength)));
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 10 || body[at] != kBlockMarker) return std::nullopt;
    const std::uint8_t mode = body[at + 1];
    const auto usize = static_cast<std::int32_t>(getBE32(body.data() + at + 2));
    const auto csize = static_cast<std::int32_t>(getBE32(body.data() + at + 6));
    at += 10;
    const bool stored = mode == kStoredMode && usize == csize && csize >= 0 && csize <= (1 << 20);
    const bool compressed =
        mode == kCompressedMode && usize >= 0 && csize >= 4 && csize <= (1 << 17);
    if (!(stored || compressed) || static_cast<std::size_t>(csize) > body.size() - at ||
        static_cast<std::uint64_t>(usize) > streamBytes - out.size()) {
      return std::nullopt;
    }
    const std::size_t had = out.size();
    out.resize(had + static_cast<std::size_t>(usize));
    if (stored) {
      std::copy(body.data() + at, body.data() + at + csize, out.data() + had);
    } else {
      SegmentBlockDecoder decoder(body.data() + at, usize, csize);
      bool sound = true;
      decoder.decode(out.data() + had, usize, model, sound);
      if (!sound) return std::nullopt;
    }
    at += static_cast<std::size_t>(csize);
  }
  if (out.size() != streamBytes) return std::nullopt;
  return out;
}

Format3Layout readCatalogue(ByteReader& archive, std::int64_t size, LazyModel& model) {
  if (size < 4 + 2 * kRecordSize) failTruncated();
  const std::int64_t endAt = size - kRecordSize;
  const std::optional<EndRecord3> end = decodeEndRecord3(readRecord(archive, endAt));
  if (!end || end->archiveLength != static_cast<std::uint64_t>(size) || end->catalogueOffset < 4 ||
      end->catalogueOffset > static_cast<std::uint64_t>(endAt - kRecordSize)) {
    damaged(endAt);
  }
  Format3Layout layout;
  layout.catalogueAt = static_cast<std::int64_t>(end->catalogueOffset);
  const std::optional<CatalogueHeader> header =
      decodeCatalogueHeader(readRecord(archive, layout.catalogueAt));
  if (!header || header->bodyLength == 0 || header->bodyLength > kMaxBodyLength ||
      layout.catalogueAt + kRecordSize + static_cast<std::int64_t>(header->bodyLength) != endAt) {
    damaged(layout.catalogueAt);
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(header->bodyLength));
  if (archive.read(body.data(), body.size()) < body.size()) failTruncated();
  if (crc32c(body.data(), body.size()) != header->bodyCrc) damaged(layout.catalogueAt);
  model.renew(static_cast<std::int64_t>(header->catalogueBytes));
  const std::optional<std::vector<std::uint8_t>> bytes =
      decodeStreamBody(body, header->catalogueBytes, model.get());
  if (!bytes) damaged(layout.catalogueAt);
  std::optional<Catalogue> catalogue =
      decodeCatalogue(bytes->data(), bytes->size(), end->segments, header->entries);
  if (!catalogue) damaged(layout.catalogueAt);
  layout.catalogue = std::move(*catalogue);
  // The segments lie one after another from the header on, up to the catalogue.
  std::int64_t at = 4;
  std::uint64_t stream = 0;
  for (const CatalogueSegment& segment : layout.catalogue.segments) {
    layout.segmentAt.push_back(at);
    layout.streamAt.push_back(stream);
    at += kRecordSize + static_cast<std::int64_t>(segment.bodyLength);
    stream += segment.streamBytes;
  }
  if (at != layout.catalogueAt) damaged(layout.catalogueAt);
  return layout;
}

}  // namespace tarn
