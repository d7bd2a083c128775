// Format 2's records, and its checks: every single-byte change of an archive is caught, and no
// damaged file is left.
#include "archive/segments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/add_segments.h"
#include "archive/format.h"
#include "archive/read_segments.h"
#include "common/crc32c.h"
#include "support/memory_stream.h"
#include "support/tarn_runner.h"

namespace tarn {
namespace {

TEST(SegmentRecords, EveryByteIsChecked) {
  const SegmentHeader header{7, 123456789012, 42, 0xDEADBEEF};
  const Record segment = encodeSegmentHeader(header);
  const std::optional<SegmentHeader> decoded = decodeSegmentHeader(segment);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->index, 7u);
  EXPECT_EQ(decoded->bodyLength, 123456789012u);
  EXPECT_EQ(decoded->continuedAt, 42u);
  EXPECT_EQ(decoded->bodyCrc, 0xDEADBEEFu);
  const Record end = encodeEndRecord({3, 1000, 900});
  ASSERT_TRUE(decodeEndRecord(end));
  EXPECT_EQ(decodeEndRecord(end)->fileBytes, 900u);
  EXPECT_FALSE(decodeEndRecord(segment));
  EXPECT_FALSE(decodeSegmentHeader(end));
  for (std::size_t i = 0; i < segment.size(); ++i) {
    for (const std::uint8_t change : {0x01, 0x80, 0xFF}) {
      Record s = segment;
      s[i] ^= change;
      EXPECT_FALSE(decodeSegmentHeader(s)) << i;
      Record e = end;
      e[i] ^= change;
      EXPECT_FALSE(decodeEndRecord(e)) << i;
    }
  }
}

const ModelSizes kSmall = ModelSizes::small(1 << 16);

// Stored and compressed files, two of them going on across segments of 1500 bytes, an empty one.
const std::vector<testing::Input> kInputs = {
    {"a", testing::textLike(2500, 51)},
    {"s", testing::randomBytes(900, 52), kStoredMode},
    {"e", ""},
    {"b", testing::textLike(700, 53)},
};

std::string makeArchive(const std::filesystem::path& path) {
  {
    ByteWriter archive(std::fopen(path.c_str(), "wb"), path.string());
    StepList steps(testing::stepsOf(kInputs));
    Session session;
    reserveArchiveHeader(archive);
    addSegments(steps, archive, session, 1, 1500, kSmall);
    sealArchive(archive, kFormatVersion2);
    archive.close();
  }
  return testing::readFile(path);
}

// Whether a run reported damage: a segment, the end record, a cut or an entry.
void noteDamage(void* user, const tarn_event* event) {
  if (event->type == TARN_EVENT_DAMAGED_SEGMENT || event->type == TARN_EVENT_DAMAGED_END ||
      event->type == TARN_EVENT_CUT || event->type == TARN_EVENT_DAMAGED_ENTRY) {
    *static_cast<bool*>(user) = true;
  }
}

// Every byte behind the header changed, in turn: its lowest bit, its highest or all of them, by
// turns, on one to three threads; the header's own four bytes are the e2e fixtures'
// (tests/data/damaged). Each damaged archive is tested and extracted: both must
// fail, name a damage, and leave only files that are whole.
TEST(SegmentDamage, EverySingleByteChangeIsCaughtAndNoDamagedFileIsLeft) {
  testing::TempDir dir;
  const std::string archive = makeArchive(dir / "good");
  ASSERT_GT(archive.size(), 1000u);
  const std::filesystem::path damaged = dir / "damaged";
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directory(out);
  for (std::size_t at = 4; at < archive.size(); ++at) {
    const char change = "\x01\x80\xff"[at % 3];
    std::string bytes = archive;
    bytes[at] = static_cast<char>(bytes[at] ^ change);
    testing::writeFile(damaged, bytes);
    for (const bool extract : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "byte " << at << " ^ " << (change & 0xFF) << ", " << (extract ? "x" : "t"));
      bool named = false;
      Session session;
      session.setEvents(noteDamage, &named);
      ByteReader in(std::fopen(damaged.c_str(), "rb"));
      readHeader(in);
      WorkingFolder working(session.unfinished(), out.string());
      NoFolder none;
      const bool whole =
          readSegments(in, in.fileSize(), {}, extract ? static_cast<OutputFolder&>(working) : none,
                       session, static_cast<int>(at % 3 + 1), kSmall)
              .whole;
      ASSERT_FALSE(whole) << "not caught";
      ASSERT_TRUE(named) << "no damage named";
      for (const testing::Input& input : kInputs) {
        if (!std::filesystem::exists(out / input.name)) continue;
        ASSERT_EQ(testing::readFile(out / input.name), input.content)
            << input.name << " left damaged";
        std::filesystem::remove(out / input.name);
      }
    }
  }
}

}  // namespace
}  // namespace tarn
