// Format 3 written from files in memory and read back through its catalogue and segments.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/format3/add_format3.h"
#include "archive/format3/read_format3.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "support/memory_stream.h"

namespace tarn {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>('a' + (seed >> 16) % 7);
  }
  return bytes;
}

struct Input {
  std::string name;
  std::string bytes;
  std::uint8_t mode = kCompressedMode;
};

// The files of a StepList, in memory; a file may read otherwise the second time, as a file that
// changed between the passes does.
class Files final : public AddSource {
 public:
  Files(std::vector<Input> inputs, std::map<std::size_t, std::string> second = {})
      : inputs_(std::move(inputs)), second_(std::move(second)) {}
  bool next(AddStep& step) override {
    if (next_ == inputs_.size()) return false;
    const Input& input = inputs_[next_++];
    step.kind = AddStep::Kind::entry;
    step.name = input.name;
    step.mode = input.mode;
    step.input.emplace(open(input.bytes));
    return true;
  }
  std::optional<ByteReader> reopen(std::size_t entry, const std::string&) override {
    const auto changed = second_.find(entry);
    return std::optional<ByteReader>(
        std::in_place, open(changed != second_.end() ? changed->second : inputs_[entry].bytes));
  }

 private:
  static std::FILE* open(const std::string& bytes) {
    return bytes.empty() ? std::fopen("/dev/null", "rb")
                         : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
  }
  std::vector<Input> inputs_;
  std::map<std::size_t, std::string> second_;
  std::size_t next_ = 0;
};

struct Written {
  std::string archive;
  bool everyFile = true;
};

Written write(Files& files, int threads, std::int64_t segmentBytes = 3000) {
  MemoryWriter out;
  writeArchiveHeader(out.writer(), kFormatVersion3);
  Session session;
  Written written;
  written.everyFile =
      addFormat3(files, out.writer(), session, threads, segmentBytes, ModelSizes::small(1 << 16));
  written.archive = out.contents();
  return written;
}

// Every file of the catalogue from the decoded segments, each segment's header checked.
std::map<std::string, std::string> readBack(const std::string& archive,
                                            Format3Layout* seen = nullptr) {
  MemoryReader in(archive);
  LazyModel model(ModelSizes::small(1 << 16));
  const Format3Layout layout =
      readCatalogue(in.reader(), static_cast<std::int64_t>(archive.size()), model);
  std::string stream;
  for (std::size_t i = 0; i < layout.segmentAt.size(); ++i) {
    const auto* record =
        reinterpret_cast<const std::uint8_t*>(archive.data() + layout.segmentAt[i]);
    Record bytes;
    std::copy(record, record + kRecordSize, bytes.begin());
    const std::optional<SegmentHeader> header = decodeSegmentHeader(bytes);
    EXPECT_TRUE(header);
    EXPECT_EQ(header->index, i);
    EXPECT_EQ(header->continuedAt, layout.streamAt[i]);  // format 3: the stream offset
    EXPECT_EQ(header->bodyLength, layout.catalogue.segments[i].bodyLength);
    const std::vector<std::uint8_t> body(record + kRecordSize,
                                         record + kRecordSize + header->bodyLength);
    EXPECT_EQ(crc32c(body.data(), body.size()), header->bodyCrc);
    model.renew(static_cast<std::int64_t>(body.size()));
    const auto decoded =
        decodeStreamBody(body, layout.catalogue.segments[i].streamBytes, model.get());
    EXPECT_TRUE(decoded);
    if (decoded) stream.append(decoded->begin(), decoded->end());
  }
  std::map<std::string, std::string> files;
  for (const CatalogueEntry& entry : layout.catalogue.entries) {
    std::string& bytes = files[entry.name];
    for (const StreamRun& run : entry.runs) {
      bytes +=
          stream.substr(static_cast<std::size_t>(run.offset), static_cast<std::size_t>(run.length));
    }
  }
  if (seen != nullptr) *seen = layout;
  return files;
}

std::map<std::string, std::string> asMap(const std::vector<Input>& inputs) {
  std::map<std::string, std::string> files;
  for (const Input& input : inputs) files[input.name] = input.bytes;
  return files;
}

// Files come back whole from an archive of many segments, copies stored once, stored and
// compressed files side by side, and the archive is the same on any number of threads.
TEST(Format3, RoundTripOnAnyThreads) {
  const std::string library = noise(40000, 3);
  const std::vector<Input> inputs = {
      {"lib.so", library},
      {"notes.txt", noise(9000, 5)},
      {"empty", ""},
      {"stored.bin", noise(7000, 8), kStoredMode},
      {"copy/lib.so", library},
      {"one", "x"},
  };
  Files one(inputs);
  const Written single = write(one, 1);
  EXPECT_TRUE(single.everyFile);
  Format3Layout layout;
  EXPECT_EQ(readBack(single.archive, &layout), asMap(inputs));
  EXPECT_GT(layout.segmentAt.size(), 10u);
  std::uint64_t stream = 0;
  for (const CatalogueSegment& s : layout.catalogue.segments) stream += s.streamBytes;
  EXPECT_LT(stream, 40000u + 9000 + 7000 + 1 + 2 * kMaxChunk);  // the copy stored once
  for (int threads : {2, 3}) {
    Files again(inputs);
    EXPECT_EQ(write(again, threads).archive, single.archive) << threads << " threads";
  }
  // An archive of no files: its catalogue and end record.
  Files none({});
  const Written empty = write(none, 2);
  EXPECT_TRUE(readBack(empty.archive).empty());
}

// A file whose bytes differ when the coding pass reads them again is left out; the chunks the
// plan took from it come from another file that holds them, and every other file is whole.
TEST(Format3, FileChangedBetweenThePasses) {
  const std::string shared = noise(20000, 11);
  const std::vector<Input> inputs = {
      {"a.txt", shared},
      {"b.txt", noise(5000, 2)},
      {"c.txt", shared + noise(3000, 4)},
  };
  std::string changed = shared;
  changed[100] ^= 1;
  Files files(inputs, {{0, changed}});
  const Written written = write(files, 2);
  EXPECT_FALSE(written.everyFile);
  std::map<std::string, std::string> expected = asMap(inputs);
  expected.erase("a.txt");
  EXPECT_EQ(readBack(written.archive), expected);
}

}  // namespace
}  // namespace tarn
