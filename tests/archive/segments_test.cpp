// Format 2's records, and its checks: every single-byte change of an archive is caught, and no
// damaged file is left.
#include "archive/format2/segments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/format2/add_segments.h"
#include "archive/format2/read_segments.h"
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

std::string makeArchive(const std::filesystem::path& path,
                        const std::vector<testing::Input>& inputs = kInputs) {
  {
    ByteWriter archive(testing::createFile(path), path.string());
    StepList steps(testing::stepsOf(inputs));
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

// What a run reported of damage.
struct Heard {
  std::vector<std::string> damaged;  // the entries named, in order
  bool unnamed = false;              // files of unknown names
  bool endRecord = false;            // a damaged end record
  bool any = false;
};
void hear(void* user, const tarn_event* event) {
  Heard& heard = *static_cast<Heard*>(user);
  noteDamage(&heard.any, event);
  if (event->type == TARN_EVENT_DAMAGED_ENTRY) heard.damaged.emplace_back(event->name);
  heard.unnamed |= event->type == TARN_EVENT_DAMAGED_UNNAMED;
  heard.endRecord |= event->type == TARN_EVENT_DAMAGED_END;
}

// Extracts (or tests) `archive` into `out` on `threads` threads: what it reported, and the files
// it left, each removed.
struct Extracted {
  bool whole = false;
  Heard heard;
  std::map<std::string, std::string> files;
};
// `inMemory`: the decoded bytes of a segment that a thread keeps for the caller's thread; past
// them, the segment is decoded again at its turn.
Extracted extract(const std::filesystem::path& archive, const std::filesystem::path& out,
                  int threads, bool write = true, std::int64_t inMemory = kSegmentInputBytes) {
  Extracted result;
  Session session;
  session.setEvents(hear, &result.heard);
  ByteReader in(testing::openFile(archive));
  readHeader(in);
  WorkingFolder working(session.unfinished(), out.string());
  NoFolder none;
  result.whole =
      readSegments(in, in.fileSize(), {}, write ? static_cast<OutputFolder&>(working) : none,
                   session, threads, {kSmall, inMemory})
          .whole;
  for (const auto& file : std::filesystem::directory_iterator(out)) {
    result.files[file.path().filename().string()] = testing::readFile(file.path());
    // The inputs in memory have no permissions to record: their files come out read-only, which
    // Windows will not remove.
    std::filesystem::permissions(file.path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    std::filesystem::remove(file.path());
  }
  return result;
}

// Where each segment begins, from its headers.
std::vector<std::size_t> segmentOffsets(const std::string& archive) {
  std::vector<std::size_t> offsets;
  for (std::size_t at = 4; archive[at + 1] == 'S';) {
    offsets.push_back(at);
    std::uint64_t length = 0;
    for (int i = 8; i < 16; ++i) length = length << 8 | static_cast<std::uint8_t>(archive[at + i]);
    at += kRecordSize + length;
  }
  return offsets;
}

// The header of the segment at `at` with `change` made to its fields and a check that matches
// again: a header that lies.
void lie(std::string& archive, std::size_t at, const std::function<void(SegmentHeader&)>& change) {
  Record record;
  std::copy_n(archive.begin() + static_cast<std::ptrdiff_t>(at), kRecordSize, record.begin());
  SegmentHeader header = rawSegmentHeader(record);
  change(header);
  record = encodeSegmentHeader(header);
  std::copy(record.begin(), record.end(), archive.begin() + static_cast<std::ptrdiff_t>(at));
}

// Three stored files across three segments: `one` in segments 0 and 1, `two` in 1 and 2, `three`
// in 2 alone.
const std::vector<testing::Input> kAcross = {
    {"one", testing::randomBytes(2000, 61), kStoredMode},
    {"two", testing::randomBytes(1200, 62), kStoredMode},
    {"three", "hello\n", kStoredMode},
};

// A segment damaged or lying in its header damages the files it holds and the one it may
// continue, never leaves one cut short, and costs none of a later good segment's files.
TEST(SegmentDamage, ADamagedSegmentCostsOnlyTheFilesItMayHold) {
  testing::TempDir dir;
  const std::string good = makeArchive(dir / "good", kAcross);
  const std::vector<std::size_t> at = segmentOffsets(good);
  ASSERT_EQ(at.size(), 3u);
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::vector<std::string> damaged;
    std::vector<std::string> extracted;
  };
  const auto flip = [](std::size_t byte) {
    return [byte](std::string& a) { a[byte] = static_cast<char>(a[byte] ^ 0xFF); };
  };
  const Case cases[] = {
      {"segment 1 says it continues nothing",
       [&](std::string& a) { lie(a, at[1], [](SegmentHeader& h) { h.continuedAt = 0; }); },
       {"one", "two"},
       {"three"}},
      {"segment 2 says it continues nothing",
       [&](std::string& a) { lie(a, at[2], [](SegmentHeader& h) { h.continuedAt = 0; }); },
       {"two", "three"},
       {"one"}},
      // A body that no segment can have: where it ends, and what it says, is not known.
      {"segment 1 says, with a matching check, that its body is empty and continues nothing",
       [&](std::string& a) {
         lie(a, at[1], [](SegmentHeader& h) { h = {h.index, 0, 0, crc32c(nullptr, 0)}; });
       },
       {"one", "two"},
       {"three"}},
      {"segment 1 continues from a byte one too far",
       [&](std::string& a) { lie(a, at[1], [](SegmentHeader& h) { ++h.continuedAt; }); },
       {"one", "two"},
       {"three"}},
      {"segment 1's first usize hit", flip(at[1] + kRecordSize + 2), {"one", "two"}, {"three"}},
      {"segment 1's body, its last byte hit", flip(at[2] - 1), {"one", "two"}, {"three"}},
      {"segment 0's body hit", flip(at[0] + kRecordSize + 20), {"one"}, {"two", "three"}},
      {"segment 2's body hit", flip(good.size() - kRecordSize - 1), {"two", "three"}, {"one"}},
  };
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directory(out);
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    testing::writeFile(dir / "damaged", bytes);
    for (int threads = 1; threads <= 3; ++threads) {
      for (const bool write : {true, false}) {
        SCOPED_TRACE(::testing::Message()
                     << c.what << ", " << threads << " threads, " << (write ? "x" : "t"));
        const Extracted result = extract(dir / "damaged", out, threads, write);
        EXPECT_FALSE(result.whole);
        EXPECT_EQ(result.heard.damaged, c.damaged);
        EXPECT_FALSE(result.heard.unnamed);
        EXPECT_FALSE(result.heard.endRecord);
        std::map<std::string, std::string> expected;
        for (const testing::Input& input : kAcross) {
          if (write && std::count(c.extracted.begin(), c.extracted.end(), input.name)) {
            expected[input.name] = input.content;
          }
        }
        EXPECT_EQ(result.files, expected);
      }
    }
  }
}

// A file is named only once the record after it says that it has ended: a whole end record, one
// that stands where it belongs with bytes after it, one damaged in its place as the file's last 32
// bytes (where no segment fits), or a next segment that says so soundly. Where that record is cut
// off, or lies about its body, or its header fails its check and its body does not match, the
// file may go on there, and is damaged.
TEST(SegmentDamage, AFileEndsWhereTheRecordAfterItSaysSo) {
  testing::TempDir dir;
  // 1 + 64 + 1435 counted bytes fill a segment: "y" begins the next.
  const std::vector<testing::Input> one = {{"x", testing::randomBytes(1435, 71), kStoredMode}};
  std::vector<testing::Input> two = one;
  two.push_back({"y", "tail\n", kStoredMode});
  // Byte `offset` of segment `segment` (-1: the end record) changed.
  const auto flip = [](int segment, std::size_t offset) {
    return [=](std::string& a) {
      const std::size_t at =
          (segment < 0 ? a.size() - kRecordSize : segmentOffsets(a)[segment]) + offset;
      a[at] = static_cast<char>(a[at] ^ 1);
    };
  };
  // Where the stored bytes of "y" begin in its body: its name, its attributes and block header.
  const std::size_t tail = kRecordSize + 1 + 26 + 10;
  struct Case {
    const char* what;
    const std::vector<testing::Input>* inputs;
    std::function<void(std::string&)> damage;  // of the archive
    std::vector<std::string> damaged;
    std::vector<std::string> extracted;
    bool endRecord;  // reported damaged
  };
  const Case cases[] = {
      {"a byte appended", &one, [](std::string& a) { a += '\n'; }, {}, {"x"}, true},
      {"the end record's check hit", &one, flip(-1, 31), {}, {"x"}, true},
      {"the end record's tag hit", &one, flip(-1, 1), {}, {"x"}, true},
      {"the end record cut off",
       &one,
       [](std::string& a) { a.resize(a.size() - kRecordSize); },
       {"x"},
       {},
       false},
      // A walk from a name to a good record says where the next segment is, not that the bytes
      // it began on are those written.
      {"the next header's check of its body hit", &two, flip(1, 24), {"x", "y"}, {}, false},
      {"the next header says, with a matching check, that its body is empty",
       &two,
       [](std::string& a) {
         lie(a, segmentOffsets(a)[1], [](SegmentHeader& h) { h = {h.index, 0, 0, 0}; });
       },
       {"x", "y"},
       {},
       false},
      {"the next body hit: its header says alone that the file ended",
       &two,
       flip(1, tail + 2),
       {"y"},
       {"x"},
       false},
  };
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directory(out);
  for (const Case& c : cases) {
    std::string bytes = makeArchive(dir / "good", *c.inputs);
    ASSERT_EQ(segmentOffsets(bytes).size(), c.inputs->size()) << c.what;
    c.damage(bytes);
    testing::writeFile(dir / "damaged", bytes);
    for (const bool write : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << (write ? "x" : "t"));
      const Extracted result = extract(dir / "damaged", out, 2, write);
      EXPECT_FALSE(result.whole);
      EXPECT_EQ(result.heard.damaged, c.damaged);
      EXPECT_EQ(result.heard.endRecord, c.endRecord);
      std::map<std::string, std::string> expected;
      for (const testing::Input& input : *c.inputs) {
        if (write && std::count(c.extracted.begin(), c.extracted.end(), input.name)) {
          expected[input.name] = input.content;
        }
      }
      EXPECT_EQ(result.files, expected);
    }
  }
}

// Every field of every segment header changed, with a check that matches again: each lie is
// caught, every file left is whole, and every file not extracted is named.
TEST(SegmentDamage, AHeaderThatLiesWithAMatchingCheckLeavesNoFileCutShort) {
  testing::TempDir dir;
  const std::string good = makeArchive(dir / "good", kAcross);
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directory(out);
  for (const std::size_t segment : segmentOffsets(good)) {
    for (std::size_t field = 4; field < 28; ++field) {
      const std::uint8_t change = "\x01\x80\xff"[field % 3];
      std::string bytes = good;
      bytes[segment + field] = static_cast<char>(bytes[segment + field] ^ change);
      lie(bytes, segment, [](SegmentHeader&) {});
      testing::writeFile(dir / "damaged", bytes);
      const int threads = static_cast<int>(field % 3 + 1);
      SCOPED_TRACE(::testing::Message() << "segment at " << segment << ", byte " << field << " ^ "
                                        << int{change} << ", " << threads << " threads");
      const Extracted result = extract(dir / "damaged", out, threads);
      EXPECT_FALSE(result.whole);
      for (const testing::Input& input : kAcross) {
        const auto file = result.files.find(input.name);
        if (file != result.files.end()) {
          EXPECT_EQ(file->second, input.content) << input.name << " cut short";
        } else {
          EXPECT_TRUE(result.heard.unnamed || std::count(result.heard.damaged.begin(),
                                                         result.heard.damaged.end(), input.name))
              << input.name << " lost without a word";
        }
      }
    }
  }
}

// Every byte behind the header changed, in turn: its lowest bit, its highest or all of them, by
// turns, on one to three threads, and one in eight with nothing decoded kept in memory; the
// header's own four bytes are the e2e fixtures' (tests/data/damaged). Each damaged archive is
// tested and extracted: both must fail, name a damage, leave only files that are whole, name every
// file they do not extract (or say that names are unknown, or name it as its hit name reads),
// report the end record only where it was hit, and extract every file that the damage cannot touch:
// one without bytes in the segment hit, for a header hit one of a segment before it but the last
// (whose end the hit header tells), and for the end record hit every one (its place, the file's
// last 32 bytes, tells where the files end).
TEST(SegmentDamage, EverySingleByteChangeIsCaughtAndNoDamagedFileIsLeft) {
  testing::TempDir dir;
  const std::string archive = makeArchive(dir / "good");
  ASSERT_GT(archive.size(), 1000u);
  std::vector<ListedEntry> listed;
  {
    ByteReader in(testing::openFile(dir / "good"));
    readHeader(in);
    std::vector<SegmentPlace> places;
    walkSegments(
        in, in.fileSize(), [&](const ListedEntry& e) { listed.push_back(e); }, &places);
  }
  const std::vector<std::size_t> segments = segmentOffsets(archive);
  ASSERT_GE(segments.size(), 3u);
  const std::size_t endRecord = archive.size() - kRecordSize;
  // The segments of each input's parts, and the input whose part ends each segment.
  std::map<std::string, std::set<std::size_t>> segmentsOf;
  std::vector<std::string> lastOf(segments.size());
  for (const ListedEntry& e : listed) {
    for (const PartPlace& part : e.parts) {
      segmentsOf[e.name].insert(part.segment);
      lastOf[part.segment] = e.name;
    }
  }
  const std::filesystem::path damaged = dir / "damaged";
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directory(out);
  for (std::size_t at = 4; at < archive.size(); ++at) {
    const char change = "\x01\x80\xff"[at % 3];
    std::string bytes = archive;
    bytes[at] = static_cast<char>(bytes[at] ^ change);
    testing::writeFile(damaged, bytes);
    // The files this change cannot touch.
    std::set<std::string> untouched;
    const std::size_t hit =
        at >= endRecord
            ? segments.size()
            : static_cast<std::size_t>(std::upper_bound(segments.begin(), segments.end(), at) -
                                       segments.begin() - 1);
    const bool headerHit = hit < segments.size() && at < segments[hit] + kRecordSize;
    for (const testing::Input& input : kInputs) {
      const std::set<std::size_t>& in = segmentsOf.at(input.name);
      const std::size_t last = *in.rbegin();
      if (hit == segments.size()) {
        untouched.insert(input.name);
      } else if (headerHit) {
        if (last < hit && !(last + 1 == hit && lastOf[last] == input.name)) {
          untouched.insert(input.name);
        }
      } else if (in.count(hit) == 0) {
        untouched.insert(input.name);
      }
    }
    for (const bool write : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << "byte " << at << " ^ " << (change & 0xFF) << ", " << (write ? "x" : "t"));
      // One change in eight with segments decoded again at their turns, on a borrowed model.
      const Extracted result = extract(damaged, out, static_cast<int>(at % 3 + 1), write,
                                       at % 8 == 0 ? 0 : kSegmentInputBytes);
      ASSERT_FALSE(result.whole) << "not caught";
      ASSERT_TRUE(result.heard.any) << "no damage named";
      // The file's last 32 bytes are its end record's place, whatever its first two bytes say.
      EXPECT_EQ(result.heard.endRecord, at >= endRecord) << "the end record";
      // A name hit is named as it now reads.
      bool strangerNamed = false;
      for (const std::string& name : result.heard.damaged) {
        strangerNamed |= std::none_of(kInputs.begin(), kInputs.end(),
                                      [&](const testing::Input& i) { return i.name == name; });
      }
      for (const testing::Input& input : kInputs) {
        const bool named =
            std::count(result.heard.damaged.begin(), result.heard.damaged.end(), input.name) > 0;
        const auto file = result.files.find(input.name);
        if (file != result.files.end()) {
          ASSERT_EQ(file->second, input.content) << input.name << " left damaged";
        }
        if (untouched.count(input.name) != 0) {
          EXPECT_FALSE(named) << input.name << " named, but untouched";
          if (write) {
            EXPECT_NE(file, result.files.end()) << input.name << " lost, but untouched";
          }
        } else if (write && file == result.files.end()) {
          EXPECT_TRUE(named || result.heard.unnamed || strangerNamed)
              << input.name << " lost without a word";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarn
