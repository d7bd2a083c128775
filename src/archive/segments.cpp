/*
 * Packs segment headers and end records into sealed 32-byte records, unpacks them, and parses
 * segment bodies into entries and blocks. The encoders fill a zeroed record and seal it last; the
 * checked decoders return nothing unless the seal holds. Bodies have two parsers: readBodyLayout
 * reads a stream and stops with a fault at the first broken rule, while walkBodyNames goes over
 * bytes in memory and keeps the names found before the walk stops. No state is kept between calls.
 */
#include "archive/segments.h"

#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/tarn_api.h"

namespace tarn {

namespace {

// Bounds on a block's csize, which readBodyLayout enforces: stored up to 1048576 bytes, compressed
// from 4 to 131072.
constexpr std::int32_t kMaxStoredBlock = 1 << 20;
constexpr std::int32_t kMaxCompressedBlock = 1 << 17;
constexpr std::int32_t kMinCompressedBlock = 4;

// Big-endian: the shifts run 24, 16, 8, 0, so 0x01020304 is written as 1, 2, 3, 4.
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
void put64(std::uint8_t* at, std::uint64_t value) {
  put32(at, static_cast<std::uint32_t>(value >> 32));
  put32(at + 4, static_cast<std::uint32_t>(value));
}
std::uint32_t get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | at[i];
  return value;
}
std::uint64_t get64(const std::uint8_t* at) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return std::uint64_t{get32(at)} << 32 | get32(at + 4);
}

// Tag, two zero bytes, the fields at 4..27, the check of bytes 0..27 at 28.
Record sealRecord(std::uint8_t tag, Record record) {
  record[0] = 0;
  record[1] = tag;
  // Computed last, because the check covers the tag set just above.
  put32(record.data() + 28, crc32c(record.data(), 28));
  return record;
}
// The tag is compared as well as the check, so a record sealed under one tag is not intact under
// another.
bool recordIntact(std::uint8_t tag, const Record& record) {
  return record[0] == 0 && record[1] == tag && record[2] == 0 && record[3] == 0 &&
         get32(record.data() + 28) == crc32c(record.data(), 28);
}

}  // namespace

Record encodeSegmentHeader(const SegmentHeader& header) {
  Record record{};
  put32(record.data() + 4, header.index);
  put64(record.data() + 8, header.bodyLength);
  put64(record.data() + 16, header.continuedAt);
  put32(record.data() + 24, header.bodyCrc);
  return sealRecord(kSegmentTag, record);
}

Record encodeEndRecord(const EndRecord& end) {
  Record record{};
  put32(record.data() + 4, end.segments);
  put64(record.data() + 8, end.archiveLength);
  put64(record.data() + 16, end.fileBytes);
  return sealRecord(kEndTag, record);
}

// Checks nothing: from a damaged record any field may hold any value. decodeSegmentHeader is the
// checked form.
SegmentHeader rawSegmentHeader(const Record& record) {
  return {get32(record.data() + 4), get64(record.data() + 8), get64(record.data() + 16),
          get32(record.data() + 24)};
}

std::optional<SegmentHeader> decodeSegmentHeader(const Record& record) {
  if (!recordIntact(kSegmentTag, record)) return std::nullopt;
  return rawSegmentHeader(record);
}

std::optional<EndRecord> decodeEndRecord(const Record& record) {
  // Bytes 24..27 are unused here and encodeEndRecord leaves them zero, so anything else is refused
  // even when the check matches.
  if (!recordIntact(kEndTag, record) || get32(record.data() + 24) != 0) return std::nullopt;
  return EndRecord{get32(record.data() + 4), get64(record.data() + 8), get64(record.data() + 16)};
}

std::array<std::uint8_t, 10 + kAttributesSize> encodeAttributesBlock(const EntryAttributes& a) {
  std::array<std::uint8_t, 10 + kAttributesSize> block{};
  block[0] = kBlockMarker;
  block[1] = kAttributesMode;
  put32(block.data() + 2, 0);
  put32(block.data() + 6, kAttributesSize);
  // The fields lie at 0, 4 and 12 behind the ten-byte block header, where readBodyLayout picks
  // them up.
  put32(block.data() + 10, a.permissions);
  put64(block.data() + 14, static_cast<std::uint64_t>(a.seconds));
  put32(block.data() + 22, a.nanoseconds);
  return block;
}

// Needs `in` at the body's first byte. On a fault the layout still holds the entries and parts
// gathered so far, so `fault` must be looked at first.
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
  // A continued body opens with a part of entry -1, which gives its first data block a part to
  // join before any name is read.
  if (continuedAt > 0)
    layout.parts.push_back({-1, 0, static_cast<std::int64_t>(continuedAt), 0, {}});
  bool first = true;
  while (left() > 0) {
    int c = in.get();
    if (c < 0) return fault(TARN_DAMAGE_LAYOUT);
    if (c != kBlockMarker) {
      // A new entry: its name, then its attributes block, then its data blocks.
      if (first && continuedAt > 0) return fault(TARN_DAMAGE_LAYOUT);
      BodyEntry entry;
      // The zero byte that ends the name is also the marker of the attributes block. A body that
      // runs out inside the name gives -1 instead, without reading beyond the body.
      for (; c > 0; c = left() > 0 ? in.get() : -1) {
        // A name of exactly kMaxNameLength bytes passes; one byte more is a fault.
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
      entry.attributes = {get32(fields.data()), static_cast<std::int64_t>(get64(fields.data() + 4)),
                          get32(fields.data() + 12)};
      if (entry.attributes.permissions > 07777 || entry.attributes.nanoseconds >= 1000000000) {
        return fault(TARN_DAMAGE_LAYOUT);
      }
      entry.archiveBytes = static_cast<std::int64_t>(entry.name.size()) + 10 + kAttributesSize;
      layout.entries.push_back(std::move(entry));
      layout.parts.push_back({static_cast<int>(layout.entries.size()) - 1, 0, 0, 0, {}});
      // Its first data block must follow.
      if (left() < 1 || in.get() != kBlockMarker) return fault(TARN_DAMAGE_LAYOUT);
    } else if (first && continuedAt == 0) {
      // A body that continues nothing must start with a name, or this block would have no part.
      return fault(TARN_DAMAGE_LAYOUT);
    }
    first = false;
    // A data block of the last part, just behind its marker.
    if (left() < 1 + 8) return fault(TARN_DAMAGE_LAYOUT);
    BodyPart& part = layout.parts.back();
    const int mode = in.get();
    const std::int32_t usize = readBE32(in);
    const std::int32_t csize = readBE32(in);
    // Stored blocks may be empty, but both sizes must agree.
    const bool stored =
        mode == kStoredMode && usize == csize && csize >= 0 && csize <= kMaxStoredBlock;
    const bool compressed = mode == kCompressedMode && usize >= 0 && csize >= kMinCompressedBlock &&
                            csize <= kMaxCompressedBlock;
    // All blocks of a part share one mode; the first sets it, as part.mode starts at 0.
    if (!(stored || compressed) || (part.mode != 0 && part.mode != mode) || csize > left()) {
      return fault(TARN_DAMAGE_LAYOUT);
    }
    part.mode = static_cast<std::uint8_t>(mode);
    // The offset is that of the payload, counted from the body's start.
    part.blocks.push_back({in.position() - start, usize, csize});
    part.bytes += usize;
    // Marker, mode and two four-byte sizes make 10, so a csize of 100 counts as 110.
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
      // Stops before the name is taken, leaving `at` on its first byte.
      if (size - end < 2 || bytes[end] != kBlockMarker || bytes[end + 1] != kAttributesMode) break;
      found.names.emplace_back(reinterpret_cast<const char*>(bytes + at),
                               static_cast<std::size_t>(end - at));
      at = end;
    }
    if (!blockAt(at)) break;
    // Only the first attributes block without a name in front is remembered.
    if (!named && bytes[at + 1] == kAttributesMode && found.nameless < 0) found.nameless = at;
    // An attributes block has one size: its own csize may be the byte hit.
    const std::int64_t csize =
        bytes[at + 1] == kAttributesMode ? kAttributesSize : get32(bytes + at + 6);
    // Compared by subtraction, so a huge csize cannot carry `at` beyond the end.
    if (csize > size - at - 10) break;
    at += 10 + csize;
  }
  // Equals `size` only when the whole body parsed; otherwise it is where the walk stopped.
  found.walked = at;
  return found;
}

}  // namespace tarn
