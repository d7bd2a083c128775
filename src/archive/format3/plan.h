// Format 3's plan: the run's files cut into chunks, each chunk stored once, the files ordered so
// that similar data lies side by side, and each file's bytes mapped to the stored stream as runs.
// Integer-only and built from the bytes alone, so that a run gives the same archive on every
// number of threads (docs/format.md, "How tarn writes format 3").
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "archive/format3/chunks.h"
#include "common/sha256.h"

namespace tarn {

// A stretch of the stored stream that a file's bytes come from, in order.
struct StreamRun {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// Bytes of one file that the stream stores, in stream order: the file's offset and length.
struct StreamPiece {
  std::uint32_t file = 0;
  std::uint32_t firstChunk = 0;  // of the file's chunks, the piece's first
  std::int64_t fileOffset = 0;
  std::int64_t length = 0;
};

class Plan {
 public:
  // How similar data is put side by side: not at all (the walk's order), or by each chunk (the
  // files sorted by extension, each new chunk placed right after the last chunk of another file
  // that shares most of its features, else after the chunk before it in its file).
  enum class Placement { none, chunks };
  // `minShared`: the features a chunk must share to be placed by them; `otherFiles`: placed only
  // after a chunk of another file, never of its own. The defaults are the format's; the others
  // are for bench/plan_study.cpp (docs/performance.md, "Format 3: the plan").
  explicit Plan(Placement placement = Placement::chunks, int minShared = 1, bool otherFiles = true)
      : placement_(placement), minShared_(minShared), otherFiles_(otherFiles) {}

  // What the plan may hold (bytes, as bytesHeld() counts them). Past it, or where the system
  // refuses the plan memory, the plan goes on with less: the table of names takes no new chunk
  // (one whose name it holds is still found), and a file's chunks that it does not find are kept
  // as records of up to kCoarseBytes, each named by the SHA-256 of its bytes. The archive stays
  // whole and correct; repeats met from then on are stored again.
  void setBudget(std::int64_t bytes) { budget_ = bytes; }
  // Whether the plan has had to go on with less.
  bool coarse() const { return coarse_; }
  // The plan's memory as it counts it: its records, tables and lists, and what laying them out
  // will take on top.
  std::int64_t bytesHeld() const;
  // The records a plan that goes on with less keeps a file's new bytes in: 1 MiB, so that it then
  // grows by some 100 bytes a MiB (a record, the file's list and the layout's share).
  static constexpr std::int32_t kCoarseBytes = 1 << 20;
  static constexpr std::uint32_t kNone = ~0u;

  // The files' chunks and features, given in the walk's order.
  // Begins the next file; its index is the count of files begun before it.
  void beginFile(const std::string& name);
  void addBytes(const std::uint8_t* bytes, std::size_t count);
  void endFile();
  // Takes `file`, given and not yet laid, out of the stream: none of its chunks is stored for it,
  // and it has no runs (a file that changed as it was read).
  void leaveOut(std::uint32_t file) { files_[file].leftOut = true; }
  // No file is given after this: the table of names goes.
  void dropIndex() { std::vector<std::uint32_t>().swap(slots_); }

  // Orders the files given since the last lay and appends their new chunks to the stream.
  void layWindow();

  std::size_t files() const { return files_.size(); }
  // Once laid: the files in the stream's order, each file's runs, the stream's pieces and size.
  const std::vector<std::uint32_t>& order() const { return order_; }
  std::span<const StreamRun> runs(std::uint32_t file) const {
    return {runs_.data() + files_[file].firstRun, files_[file].runCount};
  }
  const std::vector<StreamPiece>& pieces() const { return pieces_; }
  std::int64_t streamBytes() const { return streamBytes_; }
  std::int64_t chunks() const { return static_cast<std::int64_t>(chunks_.size()); }
  // A file's chunks, a stretch of the deque of them: a range of its own, as clang 14 with
  // libstdc++ 12 (the fuzz and tsan builds) refuses std::ranges::subrange over deque iterators.
  class Chunks {
   public:
    using Iterator = std::deque<std::uint32_t>::const_iterator;
    Chunks(Iterator first, std::size_t count) : first_(first), count_(count) {}
    Iterator begin() const { return first_; }
    Iterator end() const { return first_ + static_cast<std::ptrdiff_t>(count_); }
    std::size_t size() const { return count_; }
    std::uint32_t operator[](std::size_t i) const { return first_[static_cast<std::ptrdiff_t>(i)]; }

   private:
    Iterator first_;
    std::size_t count_;
  };
  // Each file's chunks in order, and each chunk's name and length, for the coding pass's check.
  Chunks chunksOf(std::uint32_t file) const {
    const File& f = files_[file];
    return {occurrences_.begin() + static_cast<std::ptrdiff_t>(f.firstChunk),
            static_cast<std::size_t>(f.chunkCount)};
  }
  const Sha256Digest& digestOf(std::uint32_t chunk) const { return chunks_[chunk].digest; }
  std::int32_t lengthOf(std::uint32_t chunk) const {
    return static_cast<std::int32_t>(chunks_[chunk].bits & kLengthMask);
  }

 private:
  // 52 bytes: the plan holds one for every chunk stored. Its features are needed until it is
  // laid, its stream offset from then on: the two share their words.
  struct Chunk {
    Sha256Digest digest;
    std::array<std::uint32_t, kFeatureCount> words;  // the features, then the stream offset
    std::uint32_t bits;                              // the length, kFeatured, kLaid
  };
  static_assert(sizeof(Chunk) == 52);
  static constexpr std::uint32_t kLengthMask = (std::uint32_t{1} << 30) - 1;
  static constexpr std::uint32_t kFeatured = std::uint32_t{1} << 30;  // it has features
  static constexpr std::uint32_t kLaid = std::uint32_t{1} << 31;      // it has a stream offset
  static_assert(kCoarseBytes <= kLengthMask);
  static std::int64_t streamOffsetOf(const Chunk& chunk);
  struct File {
    std::uint64_t firstChunk = 0;  // its chunks in occurrences_
    std::uint64_t firstRun = 0;    // its runs in runs_, once laid
    std::uint32_t chunkCount = 0;
    std::uint32_t runCount = 0;
    std::uint32_t extension = 0;  // what the order sorts by, in extensions_
    bool leftOut = false;
  };

  // The chunk's index, a new one if its digest is not known; kNone where the plan has just had to
  // go on with less, and the chunk is the first of a record.
  std::uint32_t chunkOf(const Sha256Digest& digest, std::int32_t length, const Features* features);
  // The chunk named `digest` in the table of names, or kNone.
  std::uint32_t find(const Sha256Digest& digest) const;
  void endChunk();
  // Where the plan goes on with less: the file's record being kept, `record` its name's state,
  // becomes a chunk of its own.
  void closeRecord(Sha256 record);
  void goCoarse() { coarse_ = true; }
  // Where each new chunk is first met in the window's order, by its place (the order they are
  // met in): the file and its place among the file's chunks and its offset there.
  struct Holder {
    std::uint32_t file;
    std::uint32_t index;
    std::int64_t offset;
  };
  std::uint32_t chunkAt(const Holder& h) const {
    return occurrences_[files_[h.file].firstChunk + h.index];
  }
  // The places in the stream's order, linked: `next` of each place, from `head`.
  struct Linked {
    std::vector<std::uint32_t> next;
    std::uint32_t head;
  };
  // With `features`, each new chunk after the one that shares most of its features; else each
  // after the one before it in its file.
  Linked placeChunks(const std::vector<Holder>& holders, bool features) const;
  std::vector<Holder> newChunks(const std::vector<std::uint32_t>& sorted) const;
  void layRuns(std::uint32_t from);

  Placement placement_;
  int minShared_;
  bool otherFiles_;
  std::int64_t budget_ = INT64_MAX;
  bool coarse_ = false;
  std::deque<File> files_;
  std::uint32_t windowStart_ = 0;
  // The file's extensions, once each, and their indexes by name.
  std::vector<std::string> extensions_;
  std::map<std::string, std::uint32_t> extensionIndex_;
  // Deques: no copy and no spare half while they grow, as a vector would have.
  std::deque<Chunk> chunks_;
  std::deque<std::uint32_t> occurrences_;  // every file's chunks, one file after another
  // Open addressing over the chunks' digests: a chunk's index + 1, or 0 for a free slot.
  std::vector<std::uint32_t> slots_;
  std::int64_t laidChunks_ = 0;
  Chunker chunker_;
  Sha256 hash_;
  FeatureSampler sampler_;
  // Where the plan goes on with less: the file's record being kept, its bytes' hash without and
  // with the chunk being cut, and its length.
  Sha256 record_;
  Sha256 pending_;
  std::int32_t recordLength_ = 0;
  std::vector<std::uint32_t> order_;
  std::vector<StreamRun> runs_;
  std::vector<StreamPiece> pieces_;
  std::int64_t streamBytes_ = 0;
};

// The part of a file's name that the order sorts by: what follows the last dot of its last
// component, or nothing where that has no dot.
std::string extensionOf(const std::string& name);

}  // namespace tarn
