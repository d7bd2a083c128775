// Format 2's framing (docs/format.md, "Format 2"): segments, each a header and a checked body of
// entries coded by a fresh model, and the end record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "platform/platform.h"

namespace tarn {

inline constexpr std::uint8_t kFormatVersion2 = 2;

// A segment header and the end record are 32 bytes each, both beginning with 0x00 and a letter
// that no block's mode byte is, so that a reader of format 1 that is handed a format 2 archive
// (its version byte changed to 1) stops at once.
inline constexpr int kRecordSize = 32;
inline constexpr std::uint8_t kSegmentTag = 'S';
inline constexpr std::uint8_t kEndTag = 'E';
// The attributes block, first of every entry: permission bits, modification time.
inline constexpr std::uint8_t kAttributesMode = 'a';
inline constexpr int kAttributesSize = 16;
// No body is longer: a reader holds one in memory for each thread.
inline constexpr std::int64_t kMaxBodyLength = std::int64_t{64} << 20;

// The writer closes a segment once it holds this many bytes of input, counting each entry's
// name and kEntryCost besides its bytes; where a file goes on, its bytes continue in the next
// segment. 16 MiB: see docs/performance.md ("Format 2: the segment size").
inline constexpr std::int64_t kSegmentInputBytes = std::int64_t{16} << 20;
inline constexpr std::int64_t kEntryCost = 64;

struct SegmentHeader {
  std::uint32_t index = 0;
  std::uint64_t bodyLength = 0;
  // 0: the body begins with a new entry. Otherwise its first blocks continue the entry begun last
  // in an earlier segment, from this byte of that file on.
  std::uint64_t continuedAt = 0;
  std::uint32_t bodyCrc = 0;
};

struct EndRecord {
  std::uint32_t segments = 0;
  std::uint64_t archiveLength = 0;  // the whole file, this record included
  std::uint64_t fileBytes = 0;      // every entry's bytes, added up
};

using Record = std::array<std::uint8_t, kRecordSize>;

// What a record holds at bytes 4 to 27, as a segment header lays it out: a 32-bit field, two of
// 64 bits and one of 32 (formats 2 and 3 give them their meanings, record by record).
struct RecordFields {
  std::uint32_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::uint32_t fourth = 0;
};
// 0x00, the tag, two zero bytes, the fields, and the check of bytes 0 to 27.
Record sealRecord(std::uint8_t tag, const RecordFields& fields);
// None unless the record has the tag, the zero bytes and a matching check.
std::optional<RecordFields> openRecord(std::uint8_t tag, const Record& record);
RecordFields recordFields(const Record& record);

Record encodeSegmentHeader(const SegmentHeader& header);
Record encodeEndRecord(const EndRecord& end);
// None unless the record has its tag, zero reserved bytes and a matching check.
std::optional<SegmentHeader> decodeSegmentHeader(const Record& record);
std::optional<EndRecord> decodeEndRecord(const Record& record);
// The fields as they stand, checked or not: what a reader tries when a header fails its check.
SegmentHeader rawSegmentHeader(const Record& record);
inline bool isEndRecord(const Record& record) { return record[0] == 0 && record[1] == kEndTag; }

// What an entry keeps of its file besides the bytes.
struct EntryAttributes {
  std::uint32_t permissions = 0;  // the mode's low 12 bits
  std::int64_t seconds = 0;       // modification time
  std::uint32_t nanoseconds = 0;  // below 1e9
};

// Gives the open `file` the permission bits and modification time of `a`, as `setter` restores
// them on this system. 0, or the system's reason.
int restoreAttributes(const platform::AttributeSetter& setter, const platform::Handle& file,
                      const EntryAttributes& a);

// The attributes block, header and payload.
std::array<std::uint8_t, 10 + kAttributesSize> encodeAttributesBlock(const EntryAttributes& a);

// A segment's body as its headers describe it, offsets counted from the body's start.
struct BodyBlock {
  std::int64_t at = 0;  // the payload's offset
  std::int32_t usize = 0;
  std::int32_t csize = 0;
};
struct BodyPart {
  // The entry's index among those that begin in this body, or -1 for the entry that the body
  // continues.
  int entry = -1;
  std::uint8_t mode = 0;
  std::int64_t fileOffset = 0;  // where its first block's bytes go in the file
  std::int64_t bytes = 0;       // the blocks' usize, added up
  std::vector<BodyBlock> blocks;
};
struct BodyEntry {
  std::string name;
  EntryAttributes attributes;
  std::int64_t archiveBytes = 0;  // name and blocks, in this body
};
struct BodyLayout {
  std::vector<BodyEntry> entries;  // those that begin here, in order
  std::vector<BodyPart> parts;     // in order; the continuation, if any, first
  std::int64_t continuationArchiveBytes = 0;
  // Why the headers do not make a body of format 2 (a TARN_DAMAGE_... of tarn.h), or 0 if they do.
  int fault = 0;
};

// Reads the body of `length` bytes that `in` stands at, block headers only, skipping payloads;
// `continuedAt` as its segment header says. Stops at the first fault, with `in` anywhere in the
// body.
BodyLayout readBodyLayout(ByteReader& in, std::int64_t length, std::uint64_t continuedAt);

// The names a damaged body still shows, found by a lenient walk of its block headers: blocks
// without a name first (a continuation), then each name (1 to 1023 bytes, then an attributes
// block's marker and mode) and the blocks behind it, every block of any mode format 2 has taken as
// its csize says (an attributes block as its one size). Whatever the damage, a name it gives lies
// in the bytes as they stand, where the block chain leads; the walk stops at the first byte that
// cannot begin a block or a name, or at a block that reaches past the bytes. An attributes block
// that no name stands right before begins an entry whose name a damaged block before it has
// swallowed: the walk goes on past it, and `nameless` says where the first one is.
struct BodyNames {
  std::vector<std::string> names;
  std::int64_t walked = 0;     // where the walk stopped: the bytes' size if it reached their end
  std::int64_t nameless = -1;  // the first attributes block without its name, or -1
};
BodyNames walkBodyNames(const std::uint8_t* bytes, std::int64_t size);

}  // namespace tarn
