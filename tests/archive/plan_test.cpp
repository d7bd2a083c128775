#include "archive/format3/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn {
namespace {

// Seeded bytes that do not repeat: text-like enough to be cut at data-defined places.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

std::vector<std::size_t> cutsOf(const std::string& bytes, std::size_t piece) {
  std::vector<std::size_t> cuts;
  Chunker chunker;
  std::size_t done = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    const std::size_t taken =
        chunker.take(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
    at += taken;
    if (chunker.ended()) {
      cuts.push_back(at - done);
      done = at;
      chunker.restart();
    }
  }
  if (at > done) cuts.push_back(at - done);
  return cuts;
}

// Chunks hold kMinChunk to kMaxChunk bytes (the last may be shorter), their ends depend on the
// bytes alone, however they are given, and a stretch met after other bytes is cut alike once the
// chunker has met a cut inside it.
TEST(Chunker, CutsByTheBytesAlone) {
  const std::string data = noise(400000, 7);
  const std::vector<std::size_t> whole = cutsOf(data, data.size());
  EXPECT_EQ(cutsOf(data, 1), whole);
  EXPECT_EQ(cutsOf(data, 4099), whole);
  std::size_t total = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    total += whole[i];
    EXPECT_LE(whole[i], static_cast<std::size_t>(kMaxChunk));
    if (i + 1 < whole.size()) {
      EXPECT_GE(whole[i], static_cast<std::size_t>(kMinChunk));
    }
  }
  EXPECT_EQ(total, data.size());
  EXPECT_GT(whole.size(), 20u);  // about 9 KiB a chunk
  // The same bytes behind 1000 others: after the first cut, the cuts are the same.
  const std::vector<std::size_t> shifted = cutsOf(noise(1000, 3) + data, 65536);
  ASSERT_GT(shifted.size(), 3u);
  EXPECT_EQ(std::vector<std::size_t>(shifted.end() - 5, shifted.end()),
            std::vector<std::size_t>(whole.end() - 5, whole.end()));
  // Bytes without a cut are cut at kMaxChunk.
  EXPECT_EQ(cutsOf(std::string(70000, 'a'), 70000),
            (std::vector<std::size_t>{32768, 32768, 70000 - 65536}));
}

struct Planned {
  Plan plan;
  explicit Planned(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, bytes] : files) {
      plan.beginFile(name);
      plan.addBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      plan.endFile();
    }
    plan.layWindow();
  }
  // The file's bytes as its runs take them from the stream.
  std::string bytesOf(std::uint32_t file, const std::string& stream) const {
    std::string bytes;
    for (const StreamRun& run : plan.runs(file)) {
      bytes +=
          stream.substr(static_cast<std::size_t>(run.offset), static_cast<std::size_t>(run.length));
    }
    return bytes;
  }
};

std::string streamOf(const Plan& plan,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  std::string stream;
  for (const StreamPiece& piece : plan.pieces()) {
    stream += files[piece.file].second.substr(static_cast<std::size_t>(piece.fileOffset),
                                              static_cast<std::size_t>(piece.length));
  }
  return stream;
}

// Each chunk is stored once: a copy of a file, and a stretch met again far on in another one,
// come from where their bytes were first stored, as runs of whole stretches; every file comes
// back whole from the stream.
TEST(Plan, StoresEachChunkOnce) {
  const std::string library = noise(300000, 11);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"lib.so", library},
      {"notes.txt", noise(20000, 5)},
      {"copy/lib.so", library},
      {"bundle.bin", noise(50000, 9) + library + noise(50000, 13)},
      {"empty", ""},
  };
  const Planned planned(files);
  const Plan& plan = planned.plan;
  const std::string stream = streamOf(plan, files);
  EXPECT_EQ(static_cast<std::int64_t>(stream.size()), plan.streamBytes());
  EXPECT_LT(stream.size(), library.size() + 20000 + 100000 + 2 * kMaxChunk);
  for (std::uint32_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f].first);
    EXPECT_EQ(planned.bytesOf(f, stream), files[f].second);
  }
  // bundle.bin sorts first and stores the library's inner chunks; lib.so adds its first and last
  // chunk, whose bytes differ where bundle.bin's neighbours meet them, and its copy takes the
  // same three runs.
  ASSERT_EQ(plan.runs(0).size(), 3u);
  ASSERT_EQ(plan.runs(2).size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plan.runs(2)[i].offset, plan.runs(0)[i].offset);
    EXPECT_EQ(plan.runs(2)[i].length, plan.runs(0)[i].length);
  }
  EXPECT_EQ(plan.runs(3).size(), 1u);
  EXPECT_TRUE(plan.runs(4).empty());
}

// Files are sorted by extension, and the chunks of a near-twin of an earlier file go each right
// after the chunk it resembles, whatever lay between the two files in the walk.
TEST(Plan, PutsSimilarChunksSideBySide) {
  const std::string base = noise(60000, 21);
  std::string twin = base;
  for (std::size_t at = 5000; at < twin.size(); at += 9000) twin[at] ^= 0x55;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/one.py", base},           {"a/readme", noise(30000, 1)},
      {"a/two.c", noise(30000, 2)}, {"b/other.py", noise(40000, 3)},
      {"b/twin.py", twin},          {"c/z.c", noise(30000, 4)},
  };
  const Planned planned(files);
  const Plan& plan = planned.plan;
  // "" (readme) < "c" < "py", the walk's order within each.
  EXPECT_EQ(plan.order(), (std::vector<std::uint32_t>{1, 2, 5, 0, 3, 4}));
  const std::vector<StreamPiece>& pieces = plan.pieces();
  int twinPieces = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].file != 4) continue;
    ++twinPieces;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(pieces[i - 1].file, 0u) << "piece " << i;
  }
  EXPECT_GE(twinPieces, 3);
  EXPECT_EQ(pieces.back().file, 3u);  // other.py, like nothing before it
  const std::string stream = streamOf(plan, files);
  for (std::uint32_t f = 0; f < files.size(); ++f)
    EXPECT_EQ(planned.bytesOf(f, stream), files[f].second);
  // Without the placement: the walk's order, each file's new bytes in order.
  Plan plain(Plan::Placement::none);
  for (const auto& [name, bytes] : files) {
    plain.beginFile(name);
    plain.addBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    plain.endFile();
  }
  plain.layWindow();
  EXPECT_EQ(plain.order(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  for (std::size_t i = 1; i < plain.pieces().size(); ++i) {
    EXPECT_LE(plain.pieces()[i - 1].file, plain.pieces()[i].file);
  }
}

// A plan that is out of room goes on with less: past its budget, the chunks it knows are still
// found, so a copy of an earlier file is stored once, but what it does not find is kept in records
// of up to 1 MiB and stored again where it repeats; every file still comes back whole from the
// stream.
TEST(Plan, OutOfRoomItGoesOnWithLess) {
  const std::string library = noise(300000, 31);
  const std::string fresh = noise(2500000, 32);
  const std::vector<std::pair<std::string, std::string>> files = {{"lib.so", library},
                                                                  {"copy.so", library},
                                                                  {"fresh.bin", fresh},
                                                                  {"fresh-copy.bin", fresh},
                                                                  {"tail.bin", noise(5000, 33)}};
  Plan plan;
  std::int64_t chunksBefore = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const auto& [name, bytes] = files[f];
    plan.beginFile(name);
    plan.addBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    plan.endFile();
    if (f == 0) {
      EXPECT_FALSE(plan.coarse());
      chunksBefore = plan.chunks();
      plan.setBudget(plan.bytesHeld());
    }
  }
  EXPECT_TRUE(plan.coarse());
  plan.dropIndex();
  plan.layWindow();
  // The copy found every chunk; each fresh file is three records, stored twice.
  EXPECT_EQ(plan.chunks(), chunksBefore + 3 + 3 + 1);
  EXPECT_EQ(plan.streamBytes(),
            static_cast<std::int64_t>(library.size() + 2 * fresh.size() + 5000));
  for (std::uint32_t c = static_cast<std::uint32_t>(chunksBefore); c < plan.chunks(); ++c) {
    EXPECT_LE(plan.lengthOf(c), Plan::kCoarseBytes);
  }
  const std::string stream = streamOf(plan, files);
  for (std::uint32_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f].first);
    std::string bytes;
    for (const StreamRun& run : plan.runs(f)) {
      bytes +=
          stream.substr(static_cast<std::size_t>(run.offset), static_cast<std::size_t>(run.length));
    }
    EXPECT_EQ(bytes, files[f].second);
  }
}

}  // namespace
}  // namespace tarn
