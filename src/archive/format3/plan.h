// Format 3's plan: the run's files cut into chunks, each chunk stored once, the files ordered so
// that similar data lies side by side, and each file's bytes mapped to the stored stream as runs.
// Integer-only and built from the bytes alone, so that a run gives the same archive on every
// number of threads (docs/format.md, "How tarn writes format 3").
#pragma once

#include <cstdint>
#include <deque>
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

  // The files' chunks and features, given in the walk's order.
  // Begins the next file; its index is the count of files begun before it.
  void beginFile(const std::string& name);
  void addBytes(const std::uint8_t* bytes, std::size_t count);
  void endFile();

  // Orders the files given since the last lay and appends their new chunks to the stream.
  void layWindow();

  std::size_t files() const { return files_.size(); }
  // Once laid: the files in the stream's order, each file's runs, the stream's pieces and size.
  const std::vector<std::uint32_t>& order() const { return order_; }
  const std::vector<StreamRun>& runs(std::uint32_t file) const { return files_[file].runs; }
  const std::vector<StreamPiece>& pieces() const { return pieces_; }
  std::int64_t streamBytes() const { return streamBytes_; }
  std::int64_t chunks() const { return static_cast<std::int64_t>(chunks_.size()); }
  // Each file's chunks in order, and each chunk's name and length, for the coding pass's check.
  const std::vector<std::uint32_t>& chunksOf(std::uint32_t file) const {
    return files_[file].chunks;
  }
  const Sha256Digest& digestOf(std::uint32_t chunk) const { return chunks_[chunk].digest; }
  std::int32_t lengthOf(std::uint32_t chunk) const { return chunks_[chunk].length; }

 private:
  // 64 bytes: the plan holds one for every chunk stored.
  struct Chunk {
    Sha256Digest digest;
    std::int64_t streamOffset = -1;  // once laid
    Features features;               // its own
    std::int32_t length;
  };
  static_assert(sizeof(Chunk) == 64);
  struct File {
    std::string extension;              // what the order sorts by
    std::vector<std::uint32_t> chunks;  // in the file's order
    std::vector<StreamRun> runs;        // once laid
  };

  // The chunk's index, a new one if its digest is not known.
  std::uint32_t chunkOf(const Sha256Digest& digest, std::int32_t length);
  void endChunk();
  // Where a new chunk is first met in the window's order: the chunk, the file, its place among
  // the file's chunks and its offset there.
  struct Holder {
    std::uint32_t chunk;
    std::uint32_t file;
    std::uint32_t index;
    std::int64_t offset;
  };
  // The new chunks by their places (the order they are met in), and the places in the stream's
  // order.
  struct Placed {
    std::vector<Holder> holders;
    std::vector<std::uint32_t> order;
  };
  Placed placedChunks(const std::vector<std::uint32_t>& sorted) const;

  Placement placement_;
  int minShared_;
  bool otherFiles_;
  std::vector<File> files_;
  std::uint32_t windowStart_ = 0;
  // A deque: no copy and no spare half while it grows, as a vector would have.
  std::deque<Chunk> chunks_;
  // Open addressing over the chunks' digests: a chunk's index + 1, or 0 for a free slot.
  std::vector<std::uint32_t> slots_;
  Chunker chunker_;
  Sha256 hash_;
  FeatureSampler sampler_;
  std::vector<std::uint32_t> order_;
  std::vector<StreamPiece> pieces_;
  std::int64_t streamBytes_ = 0;
};

// The part of a file's name that the order sorts by: what follows the last dot of its last
// component, or nothing where that has no dot.
std::string extensionOf(const std::string& name);

}  // namespace tarn
