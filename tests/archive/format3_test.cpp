// Format 3 written from files in memory and read back through its catalogue and segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/format3/add_format3.h"
#include "archive/format3/read_format3.h"
#include "archive/format3/stream_keep.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/unfinished_file.h"
#include "support/memory_stream.h"
#include "support/tarn_runner.h"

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

// Files on disk, each with the same time, so that archives written at different moments are the
// same; a file may read otherwise the second time, as a file that changed between the passes
// does (another file then, of other bytes).
class Files final : public AddSource {
 public:
  Files(std::vector<Input> inputs, std::map<std::size_t, std::string> second = {})
      : inputs_(std::move(inputs)) {
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      put(dir_ / std::to_string(i), inputs_[i].bytes);
      const auto changed = second.find(i);
      if (changed != second.end()) put(dir_ / ("changed" + std::to_string(i)), changed->second);
    }
  }
  bool next(AddStep& step) override {
    if (next_ == inputs_.size()) return false;
    const Input& input = inputs_[next_];
    step.kind = AddStep::Kind::entry;
    step.name = input.name;
    step.mode = input.mode;
    step.input.emplace(openFileSource(testing::utf8(dir_ / std::to_string(next_++))));
    return true;
  }
  std::optional<ByteReader> reopen(std::size_t entry, const std::string&) override {
    std::filesystem::path path = dir_ / ("changed" + std::to_string(entry));
    if (!std::filesystem::exists(path)) path = dir_ / std::to_string(entry);
    return std::optional<ByteReader>(std::in_place, openFileSource(testing::utf8(path)));
  }

 private:
  static void put(const std::filesystem::path& path, const std::string& bytes) {
    testing::writeFile(path, bytes);
    testing::setModificationTime(path, {1767323045, 0});
  }
  testing::TempDir dir_;
  std::vector<Input> inputs_;
  std::size_t next_ = 0;
};

struct Written {
  std::string archive;
  bool everyFile = true;
};

Written write(Files& files, int threads, std::int64_t segmentBytes = 3000,
              std::int64_t planBudget = -1) {
  MemoryWriter out;
  writeArchiveHeader(out.writer(), kFormatVersion3);
  Session session;
  Written written;
  written.everyFile = addFormat3(files, out.writer(), session, threads, segmentBytes,
                                 ModelSizes::small(1 << 16), planBudget);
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
  // Segments of 3000 stream bytes; the last takes a tail of less than 375 (an eighth) too.
  const std::vector<CatalogueSegment>& segments = layout.catalogue.segments;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) EXPECT_EQ(segments[i].streamBytes, 3000u);
  EXPECT_GE(segments.back().streamBytes, 375u);
  EXPECT_LT(segments.back().streamBytes, 3375u);
  std::uint64_t stream = 0;
  for (const CatalogueSegment& s : layout.catalogue.segments) stream += s.streamBytes;
  EXPECT_LT(stream, 40000u + 9000 + 7000 + 1 + 2 * kMaxChunk);  // the copy stored once
  for (int threads : {2, 3}) {
    Files again(inputs);
    EXPECT_EQ(write(again, threads).archive, single.archive) << threads << " threads";
  }
  // One segment, its stages on a pipeline of the spare threads: the same archive as on one.
  Files oneSegment(inputs);
  const Written whole = write(oneSegment, 1, 1 << 20);
  EXPECT_EQ(readBack(whole.archive), asMap(inputs));
  for (int threads : {3, 7}) {
    Files again(inputs);
    EXPECT_EQ(write(again, threads, 1 << 20).archive, whole.archive) << threads << " threads";
  }
  // An archive of no files: its catalogue and end record.
  Files none({});
  const Written empty = write(none, 2);
  EXPECT_TRUE(readBack(empty.archive).empty());
}

// A plan with no room at all stores every file as it comes, copies too, in records of up to a
// MiB, and the archive is as whole and correct as with room, on any number of threads.
TEST(Format3, APlanWithoutRoomStoresCopiesAgain) {
  const std::string library = noise(40000, 3);
  const std::vector<Input> inputs = {
      {"lib.so", library}, {"notes.txt", noise(9000, 5)}, {"copy/lib.so", library}, {"empty", ""}};
  const auto streamOf = [](const std::string& archive) {
    Format3Layout layout;
    readBack(archive, &layout);
    std::uint64_t stream = 0;
    for (const CatalogueSegment& s : layout.catalogue.segments) stream += s.streamBytes;
    return stream;
  };
  Files roomy(inputs);
  const Written withRoom = write(roomy, 2);
  Files tight(inputs);
  const Written without = write(tight, 1, 3000, 0);
  EXPECT_TRUE(without.everyFile);
  EXPECT_EQ(readBack(without.archive), asMap(inputs));
  EXPECT_EQ(streamOf(without.archive), 2 * 40000u + 9000);
  EXPECT_LT(streamOf(withRoom.archive), 40000u + 9000 + 2 * kMaxChunk);
  Files again(inputs);
  EXPECT_EQ(write(again, 3, 3000, 0).archive, without.archive);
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

// What an extraction or test of a damaged archive reported, and left.
struct Outcome {
  bool caught = false;  // damage reported, or the run failed on it
  std::set<std::string> damaged;
  std::map<std::string, std::string> files;
};

void hearDamage(void* user, const tarn_event* event) {
  if (event->type == TARN_EVENT_DAMAGED_ENTRY)
    static_cast<Outcome*>(user)->damaged.insert(event->name);
}

Outcome readDamaged(const std::string& archive, const std::filesystem::path& out, bool write,
                    int threads) {
  Outcome outcome;
  Session session;
  session.setEvents(hearDamage, &outcome);
  MemoryReader in(archive);
  readHeader(in.reader());
  WorkingFolder working(session.unfinished(), out.string());
  NoFolder none;
  try {
    outcome.caught = !readFormat3(in.reader(), static_cast<std::int64_t>(archive.size()), {},
                                  write ? static_cast<OutputFolder&>(working) : none, session,
                                  threads, {ModelSizes::small(1 << 16)})
                          .whole;
  } catch (const Failure&) {
    outcome.caught = true;
  }
  for (const auto& file : std::filesystem::directory_iterator(out)) {
    outcome.files[file.path().filename().string()] = testing::readFile(file.path());
    std::filesystem::remove(file.path());
  }
  return outcome;
}

// Every single-byte change of a small archive of several segments is caught by x and t; no file
// that x leaves differs from its input, and a change inside a segment costs exactly the files
// with bytes in it, each named.
TEST(Format3, EverySingleByteChangeIsCaughtAndNoDamagedFileIsLeft) {
  const std::string shared = noise(2500, 31);
  const std::vector<Input> inputs = {
      {"one", shared + noise(600, 32)},
      {"two", noise(900, 33)},
      {"three", shared},
      {"four", "hello\n", kStoredMode},
  };
  Files files(inputs);
  const std::string archive = write(files, 2, 1500).archive;
  Format3Layout layout;
  ASSERT_EQ(readBack(archive, &layout), asMap(inputs));
  ASSERT_GE(layout.segmentAt.size(), 3u);
  // The files with bytes in each segment.
  std::vector<std::set<std::string>> holders(layout.segmentAt.size());
  for (const CatalogueEntry& entry : layout.catalogue.entries) {
    for (const StreamRun& run : entry.runs) {
      for (std::size_t s = 0; s < layout.streamAt.size(); ++s) {
        const std::uint64_t end = layout.streamAt[s] + layout.catalogue.segments[s].streamBytes;
        if (static_cast<std::uint64_t>(run.offset) < end &&
            static_cast<std::uint64_t>(run.offset + run.length) > layout.streamAt[s]) {
          holders[s].insert(entry.name);
        }
      }
    }
  }
  testing::TempDir dir;
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directory(out);
  const std::map<std::string, std::string> expected = asMap(inputs);
  for (std::size_t at = 4; at < archive.size(); ++at) {
    std::string bytes = archive;
    bytes[at] = static_cast<char>(bytes[at] ^ "\x01\x80\xff"[at % 3]);
    const auto segment =
        static_cast<std::size_t>(std::upper_bound(layout.segmentAt.begin(), layout.segmentAt.end(),
                                                  static_cast<std::int64_t>(at)) -
                                 layout.segmentAt.begin() - 1);
    const bool inSegment = static_cast<std::int64_t>(at) < layout.catalogueAt;
    // x and t in turn, on one to three threads.
    {
      const bool write = at % 2 == 0;
      SCOPED_TRACE(::testing::Message() << "byte " << at << (write ? ", x" : ", t"));
      const Outcome outcome = readDamaged(bytes, out, write, static_cast<int>(at % 3 + 1));
      ASSERT_TRUE(outcome.caught) << "not caught";
      for (const auto& [name, content] : outcome.files) {
        ASSERT_EQ(content, expected.at(name)) << name << " left damaged";
      }
      if (!inSegment) continue;  // the catalogue or the end record: nothing can be named
      EXPECT_EQ(outcome.damaged, holders[segment]);
      if (write) {
        for (const auto& [name, content] : expected) {
          EXPECT_EQ(outcome.files.count(name), holders[segment].count(name) == 0 ? 1u : 0u) << name;
        }
      }
    }
  }
}

// What an extraction reported, event by event, and the most descriptors it held beyond those open
// before it, counted as each file is made.
struct Heard {
  std::vector<std::string> events;
  long baseline = 0;
  long mostOpen = 0;
};

void hear(void* user, const tarn_event* event) {
  auto& heard = *static_cast<Heard*>(user);
  const std::string name = event->name != nullptr ? event->name : "";
  heard.events.push_back(std::to_string(event->type) + " " + name);
  if (event->type == TARN_EVENT_ENTRY) {
    heard.mostOpen =
        std::max(heard.mostOpen, static_cast<long>(testing::openDescriptors()) - heard.baseline);
  }
}

// A folder on disk that counts the scratch files it makes.
class CountingFolder final : public OutputFolder {
 public:
  CountingFolder(UnfinishedRecord& record, const std::filesystem::path& path)
      : folder_(record, path.string()) {}
  CreatedOutput create(const std::string& path, bool chosen) override {
    return folder_.create(path, chosen);
  }
  Descriptor scratchFile() override {
    ++scratchFiles;
    return folder_.scratchFile();
  }
  int scratchFiles = 0;

 private:
  WorkingFolder folder_;
};

struct Extraction {
  ExtractOutcome outcome;
  Heard heard;
  int scratchFiles = 0;
  std::map<std::string, std::string> files;
};

Extraction extract(const std::string& archive, int threads, std::int64_t keptInMemory,
                   std::span<const std::string> newNames = {}) {
  testing::TempDir dir;
  Extraction done;
  Session session;
  session.setEvents(hear, &done.heard);
  MemoryReader in(archive);
  readHeader(in.reader());
  CountingFolder folder(session.unfinished(), dir.path());
  done.heard.baseline = static_cast<long>(testing::openDescriptors());
  done.outcome = readFormat3(in.reader(), static_cast<std::int64_t>(archive.size()), newNames,
                             folder, session, threads, {ModelSizes::small(1 << 16), keptInMemory});
  done.scratchFiles = folder.scratchFiles;
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (file.is_regular_file()) {
      done.files[testing::utf8(std::filesystem::relative(file.path(), dir.path()))] =
          testing::readFile(file.path());
    }
  }
  return done;
}

// Files whose bytes lie in many segments, copies of them, and a file made of pieces of the others
// come out whole, each segment decoded once and one file open at a time, whether the bytes that
// later files need stay in memory or go to the scratch file; the same reports, in the same order,
// on any number of threads.
TEST(Format3, FilesAcrossSegmentsAreMadeOneAtATime) {
  std::vector<Input> inputs;
  std::string pieces;
  for (int i = 0; i < 24; ++i) {
    inputs.push_back({"f" + std::to_string(i) + ".txt", noise(2500 + 300 * i, 40 + i)});
    pieces += inputs.back().bytes.substr(0, 2100);
  }
  inputs.push_back({"copy/f3.txt", inputs[3].bytes});
  inputs.push_back({"copy/f20.txt", inputs[20].bytes});
  inputs.push_back({"pieces.txt", pieces});
  inputs.push_back({"empty", ""});
  Files files(inputs);
  const std::string archive = write(files, 2, 1500).archive;
  const Extraction first = extract(archive, 1, Format3Limits{}.keptInMemory);
  EXPECT_EQ(first.files, asMap(inputs));
  EXPECT_TRUE(first.outcome.whole && first.outcome.everyEntry);
  EXPECT_EQ(first.scratchFiles, 0);
  // The file being made, its stream, and the scratch file at most.
  EXPECT_LE(first.heard.mostOpen, 3);
  for (const auto& [threads, kept] : {std::pair{3, std::int64_t{0}}, {1, 0}, {2, 5000}}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads, " << kept << " bytes in memory");
    const Extraction again = extract(archive, threads, kept);
    EXPECT_EQ(again.files, first.files);
    EXPECT_EQ(again.heard.events, first.heard.events);
    EXPECT_EQ(again.scratchFiles, 1);
    EXPECT_LE(again.heard.mostOpen, 4);
  }
}

// Two entries for one name: the first of the catalogue takes it, although the other is complete
// sooner, and where the first is damaged the other does.
TEST(Format3, TheFirstCopyOfANameTakesIt) {
  // Sorted by extension, the second one's bytes come first in the stream.
  const std::vector<Input> inputs = {{"b.zzz", noise(5000, 61)}, {"a.aaa", noise(700, 62)}};
  Files files(inputs);
  const std::string archive = write(files, 1, 1500).archive;
  Format3Layout layout;
  ASSERT_EQ(readBack(archive, &layout), asMap(inputs));
  const std::vector<std::string> same = {"same", "same"};
  const Extraction whole = extract(archive, 2, 0, same);
  EXPECT_EQ(whole.files, (std::map<std::string, std::string>{{"same", inputs[0].bytes}}));
  EXPECT_TRUE(whole.outcome.whole);
  EXPECT_NE(std::find(whole.heard.events.begin(), whole.heard.events.end(),
                      std::to_string(TARN_EVENT_KEPT) + " a.aaa"),
            whole.heard.events.end());
  // A byte of the last segment's body, which only b.zzz has bytes in.
  std::string damaged = archive;
  damaged[static_cast<std::size_t>(layout.segmentAt.back()) + kRecordSize + 20] ^= 1;
  const Extraction second = extract(damaged, 2, 0, same);
  EXPECT_EQ(second.files, (std::map<std::string, std::string>{{"same", inputs[1].bytes}}));
  EXPECT_FALSE(second.outcome.whole);
}

// The kept stretches come back byte for byte from memory or the scratch file, the latest due
// leaving memory first, and each is let go once its segment is done.
TEST(Format3, StreamKeepHoldsTheSoonestDueInMemory) {
  testing::TempDir dir;
  Session session;
  WorkingFolder folder(session.unfinished(), dir.path().string());
  const std::string stream = noise(400, 71);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data());
  const std::string name = "file";
  const auto copied = [](StreamKeep& keep, std::uint64_t at, std::int64_t count) {
    MemoryWriter out;
    keep.copy(at, count, out.writer());
    return out.contents();
  };
  StreamKeep keep(folder, 250);
  keep.keep(0, bytes, 100, 5, name);
  keep.keep(100, bytes + 100, 100, 2, name);
  EXPECT_EQ(keep.inMemory(), 200);
  keep.keep(300, bytes + 300, 100, 3, name);  // the one due at 5 goes to the scratch file
  EXPECT_EQ(keep.inMemory(), 200);
  EXPECT_EQ(keep.inScratch(), 100);
  keep.keep(200, bytes + 200, 100, 9, name);  // due last: to the scratch file itself
  EXPECT_EQ(keep.inScratch(), 200);
  EXPECT_EQ(copied(keep, 50, 320), stream.substr(50, 320));
  keep.release(3);
  EXPECT_EQ(keep.inMemory(), 0);
  EXPECT_EQ(copied(keep, 0, 100), stream.substr(0, 100));
  EXPECT_THROW(copied(keep, 100, 10), Failure);
  keep.release(9);
  EXPECT_EQ(keep.inScratch(), 0);
  // Where no scratch file can be made, everything stays in memory.
  NoFolder none;
  StreamKeep inMemory(none, 10);
  inMemory.keep(0, bytes, 100, 1, name);
  EXPECT_EQ(inMemory.inMemory(), 100);
  EXPECT_EQ(copied(inMemory, 10, 80), stream.substr(10, 80));
}

// Extraction on disk of many files whose bytes lie in several segments: more such files than a
// handle can hold unfinished at once (kMaxUnfinished), each sharing the first segments' bytes and
// ending in a segment of its own, so that every one of them waits for a later segment. Every file
// comes out whole, also where each one being written has a hidden name (Windows).
TEST(Format3, ManyFilesAcrossSegmentsAreExtractedWhole) {
  const std::string shared = noise(40000, 41);
  std::vector<Input> inputs;
  for (int i = 0; i < 2 * kMaxUnfinished; ++i) {
    inputs.push_back({std::string("f").append(std::to_string(i)), shared + noise(3000, 100 + i)});
  }
  Files files(inputs);
  const std::string archive = write(files, 2, 20000).archive;
  Format3Layout layout;
  ASSERT_EQ(readBack(archive, &layout), asMap(inputs));
  int across = 0;
  for (const CatalogueEntry& entry : layout.catalogue.entries) {
    std::set<std::size_t> segments;
    for (const StreamRun& run : entry.runs) {
      for (std::int64_t at : {run.offset, run.offset + run.length - 1}) {
        segments.insert(static_cast<std::size_t>(std::upper_bound(layout.streamAt.begin(),
                                                                  layout.streamAt.end(),
                                                                  static_cast<std::uint64_t>(at)) -
                                                 layout.streamAt.begin() - 1));
      }
    }
    across += segments.size() > 1;
  }
  ASSERT_GT(across, kMaxUnfinished);
  testing::TempDir dir;
  const std::filesystem::path out = dir / "out";
  std::filesystem::create_directory(out);
  const Outcome outcome = readDamaged(archive, out, true, 2);
  EXPECT_FALSE(outcome.caught);
  const std::map<std::string, std::string> expected = asMap(inputs);
  EXPECT_EQ(outcome.files.size(), expected.size());
  for (const auto& [name, content] : expected) {
    const auto found = outcome.files.find(name);
    EXPECT_TRUE(found != outcome.files.end() && found->second == content) << name << " not whole";
  }
}

}  // namespace
}  // namespace tarn
