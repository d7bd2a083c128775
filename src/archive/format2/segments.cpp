/*
 * Turns the fixed-size records and the segment bodies of format 2 into structs and back. Both
 * record kinds, segment header and end record, pass through one pair of helpers that seals or
 * checks tag and checksum. A body can be walked in two ways: readBodyLayout reads a stream
 * strictly, skips the payloads and gives up at the first byte that breaks the layout, while
 * walkBodyNames goes over bytes in memory and keeps whatever names it found before they stopped
 * making sense. Neither walk decodes a payload or checks a body's checksum.
 */
#include "archive/format2/segments.h"

#include <cerrno>

#include "common/big_endian.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/tarn_api.h"

namespace tarn {

namespace {

// Limits on a block's payload as archived, inclusive: 1048576 bytes stored, 131072 compressed.
constexpr std::int32_t kMaxStoredBlock = 1 << 20;
constexpr std::int32_t kMaxCompressedBlock = 1 << 17;
constexpr std::int32_t kMinCompressedBlock = 4;

}  // namespace

Record sealRecord(std::uint8_t tag, const RecordFields& fields) {
  // Zeroed first, since openRecord refuses a record whose bytes 2 and 3 are not 0.
  Record record{};
  record[0] = 0;
  record[1] = tag;
  putBE32(record.data() + 4, fields.first);
  putBE64(record.data() + 8, fields.second);
  putBE64(record.data() + 16, fields.third);
  putBE32(record.data() + 24, fields.fourth);
  // Must come last: the checksum covers the 28 bytes before it, tag and zero bytes included.
  putBE32(record.data() + 28, crc32c(record.data(), 28));
  return record;
}

RecordFields recordFields(const Record& record) {
  return {getBE32(record.data() + 4), getBE64(record.data() + 8), getBE64(record.data() + 16),
          getBE32(record.data() + 24)};
}

std::optional<RecordFields> openRecord(std::uint8_t tag, const Record& record) {
  if (record[0] != 0 || record[1] != tag || record[2] != 0 || record[3] != 0 ||
      getBE32(record.data() + 28) != crc32c(record.data(), 28)) {
    return std::nullopt;
  }
  return recordFields(record);
}

Record encodeSegmentHeader(const SegmentHeader& header) {
  return sealRecord(kSegmentTag,
                    {header.index, header.bodyLength, header.continuedAt, header.bodyCrc});
}

Record encodeEndRecord(const EndRecord& end) {
  return sealRecord(kEndTag, {end.segments, end.archiveLength, end.fileBytes, 0});
}

// Takes the fields as they stand, with neither tag nor checksum checked; decodeSegmentHeader calls
// it only after openRecord has accepted the record.
SegmentHeader rawSegmentHeader(const Record& record) {
  const RecordFields f = recordFields(record);
  return {f.first, f.second, f.third, f.fourth};
}

std::optional<SegmentHeader> decodeSegmentHeader(const Record& record) {
  if (!openRecord(kSegmentTag, record)) return std::nullopt;
  return rawSegmentHeader(record);
}

std::optional<EndRecord> decodeEndRecord(const Record& record) {
  const std::optional<RecordFields> f = openRecord(kEndTag, record);
  // The end record has no use for the fourth field, so anything but the 0 that encodeEndRecord
  // writes is refused, even under a matching checksum.
  if (!f || f->fourth != 0) return std::nullopt;
  return EndRecord{f->first, f->second, f->third};
}

int restoreAttributes(const platform::AttributeSetter& setter, const platform::Handle& file,
                      const EntryAttributes& a) {
  return setter.apply(file, a.permissions, a.seconds, a.nanoseconds);
}

std::array<std::uint8_t, 10 + kAttributesSize> encodeAttributesBlock(const EntryAttributes& a) {
  std::array<std::uint8_t, 10 + kAttributesSize> block{};
  block[0] = kBlockMarker;
  block[1] = kAttributesMode;
  putBE32(block.data() + 2, 0);
  putBE32(block.data() + 6, kAttributesSize);
  putBE32(block.data() + 10, a.permissions);
  // The cast keeps the bits of a time before 1970, and readBodyLayout casts them back: -1 is
  // written as eight 0xFF bytes.
  putBE64(block.data() + 14, static_cast<std::uint64_t>(a.seconds));
  putBE32(block.data() + 22, a.nanoseconds);
  return block;
}

// On a fault the layout is returned with the reason set and with the entries, parts and blocks
// gathered so far, so the last part may lack blocks.
BodyLayout readBodyLayout(ByteReader& in, std::int64_t length, std::uint64_t continuedAt) {
  BodyLayout layout;
  const std::int64_t start = in.position();
  const auto left = [&] { return length - (in.position() - start); };
  const auto fault = [&](int reason) {
    layout.fault = reason;
    return layout;
  };
  std::array<std::uint8_t, 4096> skip;
  // Skips `count` bytes, which the caller has checked are inside the body.
  const auto skipBytes = [&](std::int64_t count) {
    while (count > 0) {
      const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(count, skip.size()));
      if (in.read(skip.data(), piece) < piece) return false;
      count -= static_cast<std::int64_t>(piece);
    }
    return true;
  };
  if (length <= 0) return fault(TARN_DAMAGE_LAYOUT);
  // Entry -1 marks the part that belongs to an entry begun before this body; its blocks are
  // counted in continuationArchiveBytes.
  if (continuedAt > 0)
    layout.parts.push_back({-1, 0, static_cast<std::int64_t>(continuedAt), 0, {}});
  // The body's first byte must agree with continuedAt: a block marker if an entry goes on here, a
  // name if not. Otherwise a data block could arrive with no part to take it.
  bool first = true;
  while (left() > 0) {
    int c = in.get();
    if (c < 0) return fault(TARN_DAMAGE_LAYOUT);
    if (c != kBlockMarker) {
      // A new entry: its name, then its attributes block, then its data blocks.
      if (first && continuedAt > 0) return fault(TARN_DAMAGE_LAYOUT);
      BodyEntry entry;
      // The zero byte that ends the name is also the marker of the attributes block, so the mode
      // is read next. A body that ends inside the name leaves c at -1.
      for (; c > 0; c = left() > 0 ? in.get() : -1) {
        if (entry.name.size() == static_cast<std::size_t>(kMaxNameLength)) {
          return fault(TARN_DAMAGE_LAYOUT);
        }
        entry.name += static_cast<char>(c);
      }
      if (c < 0 || left() < 1 + 8 + kAttributesSize) return fault(TARN_DAMAGE_LAYOUT);
      const int mode = in.get();
      const std::int32_t usize = readBE32(in);
      const std::int32_t csize = readBE32(in);
      std::array<std::uint8_t, kAttributesSize> fields;
      if (mode != kAttributesMode || usize != 0 || csize != kAttributesSize ||
          in.read(fields.data(), fields.size()) < fields.size()) {
        return fault(TARN_DAMAGE_LAYOUT);
      }
      entry.attributes = {getBE32(fields.data()),
                          static_cast<std::int64_t>(getBE64(fields.data() + 4)),
                          getBE32(fields.data() + 12)};
      if (entry.attributes.permissions > 07777 || entry.attributes.nanoseconds >= 1000000000) {
        return fault(TARN_DAMAGE_LAYOUT);
      }
      entry.archiveBytes = static_cast<std::int64_t>(entry.name.size()) + 10 + kAttributesSize;
      layout.entries.push_back(std::move(entry));
      // Entry and part are added together, so the last part belongs to the last entry from here
      // on.
      layout.parts.push_back({static_cast<int>(layout.entries.size()) - 1, 0, 0, 0, {}});
      // Its first data block must follow.
      if (left() < 1 || in.get() != kBlockMarker) return fault(TARN_DAMAGE_LAYOUT);
    } else if (first && continuedAt == 0) {
      return fault(TARN_DAMAGE_LAYOUT);
    }
    first = false;
    // A data block of the last part, just behind its marker.
    if (left() < 1 + 8) return fault(TARN_DAMAGE_LAYOUT);
    BodyPart& part = layout.parts.back();
    const int mode = in.get();
    const std::int32_t usize = readBE32(in);
    const std::int32_t csize = readBE32(in);
    // Sizes with the top bit set read as negative and fit neither case. A stored block of 0 and 0
    // bytes passes, so an empty file can have the data block that each entry needs.
    const bool stored =
        mode == kStoredMode && usize == csize && csize >= 0 && csize <= kMaxStoredBlock;
    const bool compressed = mode == kCompressedMode && usize >= 0 && csize >= kMinCompressedBlock &&
                            csize <= kMaxCompressedBlock;
    // Mode 0 means that the part has no block yet; after the first one, all its blocks must share
    // that mode.
    if (!(stored || compressed) || (part.mode != 0 && part.mode != mode) || csize > left()) {
      return fault(TARN_DAMAGE_LAYOUT);
    }
    part.mode = static_cast<std::uint8_t>(mode);
    // The offset is that of the payload, counted from the body's start, so it is taken before the
    // payload is skipped.
    part.blocks.push_back({in.position() - start, usize, csize});
    part.bytes += usize;
    // The marker, the mode and two sizes make 10 bytes: a payload of 100 counts as 110.
    const std::int64_t blockBytes = 10 + std::int64_t{csize};
    if (part.entry < 0) {
      layout.continuationArchiveBytes += blockBytes;
    } else {
      layout.entries.back().archiveBytes += blockBytes;
    }
    if (!skipBytes(csize)) return fault(TARN_DAMAGE_LAYOUT);
  }
  return layout;
}

BodyNames walkBodyNames(const std::uint8_t* bytes, std::int64_t size) {
  BodyNames found;
  std::int64_t at = 0;
  const auto blockAt = [&](std::int64_t p) {
    if (size - p < 10 || bytes[p] != kBlockMarker) return false;
    const std::uint8_t mode = bytes[p + 1];
    return mode == kAttributesMode || mode == kStoredMode || mode == kCompressedMode;
  };
  while (at < size) {
    const bool named = bytes[at] != kBlockMarker;
    if (named) {
      std::int64_t end = at;
      while (end < size && bytes[end] != kBlockMarker && end - at < kMaxNameLength) ++end;
      // Stopping here leaves `at` on the name's first byte, so `walked` does not count a name
      // without an attributes block behind it.
      if (size - end < 2 || bytes[end] != kBlockMarker || bytes[end + 1] != kAttributesMode) break;
      found.names.emplace_back(reinterpret_cast<const char*>(bytes + at),
                               static_cast<std::size_t>(end - at));
      at = end;
    }
    if (!blockAt(at)) break;
    // Only the first attributes block that no name precedes is noted; the walk goes on behind it.
    if (!named && bytes[at + 1] == kAttributesMode && found.nameless < 0) found.nameless = at;
    // An attributes block has one size: its own csize may be the byte hit.
    const std::int64_t csize =
        bytes[at + 1] == kAttributesMode ? kAttributesSize : getBE32(bytes + at + 6);
    // With 100 bytes left, a payload of 90 fits and one of 91 ends the walk at this block's
    // marker.
    if (csize > size - at - 10) break;
    at += 10 + csize;
  }
  found.walked = at;
  return found;
}

}  // namespace tarn
