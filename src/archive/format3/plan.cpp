/*
 * Turns file bytes into a list of distinct chunks, each named by its digest, then gives every
 * chunk that is needed one place in a growing stream. Bytes pass through the chunker into a
 * running hash and the feature sampler; each finished chunk is looked up by digest, and its index
 * joins the file's list. Laying a window then orders its files, links their new chunks by
 * likeness, assigns stream offsets along that chain and derives each file's runs. Offsets
 * overwrite features in the same words, so placement must finish before any chunk of the window is
 * laid.
 */
#include "archive/format3/plan.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tarn {

namespace {

// What laying out a chunk not yet laid takes while it runs: its holder (16 bytes), its place and
// link (8), and the places before it with each of its features (16), with a scratch word (4).
constexpr std::int64_t kLayoutBytesPerChunk = 44;
}  // namespace

// Dots in a directory's name do not count: "a.d/make" gives nothing, "x.tar.gz" gives "gz", and
// ".profile" gives "profile".
std::string extensionOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return {};
  return name.substr(dot + 1);
}

// Meaningful only once kLaid is set; before that the same words hold features. The copy avoids
// reading 64 bits through an array aligned for 32.
std::int64_t Plan::streamOffsetOf(const Chunk& chunk) {
  std::int64_t offset;
  std::memcpy(&offset, chunk.words.data(), sizeof offset);
  return offset;
}

// The layout's share is charged for unlaid chunks alone, so laying a window makes room for later
// chunks under the same budget.
std::int64_t Plan::bytesHeld() const {
  // A file's record, its place in the order and, once laid, a run at least.
  constexpr auto kBytesPerFile = static_cast<std::int64_t>(sizeof(File) + 4 + sizeof(StreamRun));
  const auto chunks = static_cast<std::int64_t>(chunks_.size());
  return chunks * static_cast<std::int64_t>(sizeof(Chunk)) +
         static_cast<std::int64_t>(slots_.size()) * 4 +
         static_cast<std::int64_t>(occurrences_.size()) * 4 +
         static_cast<std::int64_t>(files_.size()) * kBytesPerFile +
         (chunks - laidChunks_) * kLayoutBytesPerChunk;
}

void Plan::beginFile(const std::string& name) {
  const std::string extension = extensionOf(name);
  auto known = extensionIndex_.find(extension);
  if (known == extensionIndex_.end()) {
    known =
        extensionIndex_.emplace(extension, static_cast<std::uint32_t>(extensions_.size())).first;
    extensions_.push_back(extension);
  }
  File& file = files_.emplace_back();
  file.firstChunk = occurrences_.size();
  file.extension = known->second;
  // All state starts afresh, so no chunk, sampled window or record spans two files.
  chunker_.restart();
  hash_ = Sha256();
  sampler_ = FeatureSampler();
  record_ = Sha256();
  pending_ = Sha256();
  recordLength_ = 0;
}

// A chunk may span several calls, and one call may end several chunks. coarse_ is tested for each
// piece because endChunk() can switch it on midway.
void Plan::addBytes(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const std::size_t n = chunker_.take(bytes, count);
    hash_.update(bytes, n);
    if (coarse_) {
      pending_.update(bytes, n);
    } else if (placement_ == Placement::chunks) {
      sampler_.add(bytes, n);
    }
    bytes += n;
    count -= n;
    if (chunker_.ended()) endChunk();
  }
}

void Plan::endChunk() {
  const std::int32_t length = chunker_.length();
  // Where the plan goes on with less, the record of the file's new bytes so far without this
  // chunk, and with it.
  const Sha256 without = record_;
  // Copied before finish(), since this chunk may become the start of a record whose hash later
  // chunks extend.
  const Sha256 alone = hash_;
  const Sha256Digest digest = hash_.finish();
  chunker_.restart();
  hash_ = Sha256();
  if (!coarse_) {
    // A reference into the sampler: chunkOf() must copy the features before restartFeatures()
    // clears them.
    const Features& features = sampler_.features();
    const std::uint32_t c = chunkOf(digest, length, &features);
    sampler_.restartFeatures();
    if (c != kNone) {
      occurrences_.push_back(c);
      ++files_.back().chunkCount;
      return;
    }
    // The plan has just gone on with less: this chunk begins the file's first record.
    record_ = alone;
    // pending_ runs ahead of record_ by the bytes of the chunk being cut, so both start equal at
    // each chunk's beginning.
    pending_ = record_;
    recordLength_ = length;
    return;
  }
  if (const std::uint32_t known = find(digest); known != kNone) {
    // The record is closed first, without this chunk, so that the file's list stays in byte order.
    closeRecord(without);
    occurrences_.push_back(known);
    ++files_.back().chunkCount;
    pending_ = record_;
    return;
  }
  // A record of 1,040,000 bytes and a chunk of 9,000 would make 1,049,000, over 1,048,576: the
  // record closes as it was and the chunk begins the next. One chunk alone fits, being at most
  // 32,768 bytes.
  if (recordLength_ + length > kCoarseBytes) {
    closeRecord(without);
    record_ = alone;
    recordLength_ = length;
  } else {
    record_ = pending_;
    recordLength_ += length;
  }
  pending_ = record_;
}

// The new chunk's digest is not entered in slots_, so find() will not return it. With no kFeatured
// bit, it is placed by its file's order alone. A length of zero adds nothing, which lets callers
// close unconditionally.
void Plan::closeRecord(Sha256 record) {
  if (recordLength_ == 0) return;
  chunks_.push_back({record.finish(), {}, static_cast<std::uint32_t>(recordLength_)});
  occurrences_.push_back(static_cast<std::uint32_t>(chunks_.size()) - 1);
  ++files_.back().chunkCount;
  recordLength_ = 0;
  record_ = Sha256();
}

void Plan::endFile() {
  if (chunker_.length() > 0) endChunk();
  // Tested after the last chunk is ended, as that very call may have turned coarse_ on and left a
  // record open.
  if (coarse_) closeRecord(record_);
}

// Linear probing from the digest's first eight bytes. The mask needs a power of two for the size,
// and the search ends because at least half the slots are free.
std::uint32_t Plan::find(const Sha256Digest& digest) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  std::uint64_t at;
  std::memcpy(&at, digest.data(), sizeof at);
  for (;; ++at) {
    const std::uint32_t slot = slots_[at & mask];
    if (slot == 0) return kNone;
    if (chunks_[slot - 1].digest == digest) return slot - 1;
  }
}

std::uint32_t Plan::chunkOf(const Sha256Digest& digest, std::int32_t length,
                            const Features* features) {
  if (const std::uint32_t known = find(digest); known != kNone) return known;
  // A new record, and a name more for the table, which doubles once half full.
  const bool grow = 2 * (chunks_.size() + 1) > slots_.size();
  // With 512 chunks in 1024 slots, one more needs 2 * 513 > 1024, so the 2048-slot table's 8192
  // bytes are added in full: the old table lives on while the new one is filled.
  const std::int64_t more =
      static_cast<std::int64_t>(sizeof(Chunk)) + 4 + kLayoutBytesPerChunk +
      (grow ? 4 * static_cast<std::int64_t>(std::max<std::size_t>(1024, 2 * slots_.size())) : 0);
  if (bytesHeld() + more > budget_) {
    goCoarse();
    return kNone;
  }
  try {
    if (grow) {
      std::vector<std::uint32_t> grown(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
      // Swapped only once the new table exists, so a failed allocation leaves the old one intact.
      // Refilling allocates nothing.
      slots_.swap(grown);
      const std::size_t mask = slots_.size() - 1;
      for (std::uint32_t i = 0; i < chunks_.size(); ++i) {
        std::uint64_t at;
        std::memcpy(&at, chunks_[i].digest.data(), sizeof at);
        while (slots_[at & mask] != 0) ++at;
        slots_[at & mask] = i + 1;
      }
    }
    Chunk chunk{digest, features->least, static_cast<std::uint32_t>(length)};
    if (features->any) chunk.bits |= kFeatured;
    chunks_.push_back(chunk);
  } catch (const std::bad_alloc&) {
    // The table as it was, or grown: either holds every chunk before this one.
    goCoarse();
    return kNone;
  }
  // Taken anew, since the table may have grown. The slot is written after the chunk is stored, so
  // no slot names a chunk that failed to be added.
  const std::size_t mask = slots_.size() - 1;
  std::uint64_t at;
  std::memcpy(&at, digest.data(), sizeof at);
  while (slots_[at & mask] != 0) ++at;
  slots_[at & mask] = static_cast<std::uint32_t>(chunks_.size());
  return static_cast<std::uint32_t>(chunks_.size()) - 1;
}

std::vector<Plan::Holder> Plan::newChunks(const std::vector<std::uint32_t>& sorted) const {
  std::vector<Holder> holders;
  holders.reserve(chunks_.size() - static_cast<std::size_t>(laidChunks_));
  std::vector<bool> met(chunks_.size(), false);
  for (const std::uint32_t file : sorted) {
    if (files_[file].leftOut) continue;
    std::int64_t offset = 0;
    const auto chunks = chunksOf(file);
    for (std::uint32_t index = 0; index < chunks.size(); offset += lengthOf(chunks[index++])) {
      const std::uint32_t c = chunks[index];
      // Laid in an earlier window, or already held in this one. Left-out files were skipped above,
      // so a chunk they share goes to the next file that has it.
      if ((chunks_[c].bits & kLaid) != 0 || met[c]) continue;
      met[c] = true;
      holders.push_back({file, index, offset});
    }
  }
  return holders;
}

Plan::Linked Plan::placeChunks(const std::vector<Holder>& holders, bool features) const {
  const auto places = static_cast<std::uint32_t>(holders.size());
  // For each place and feature k, the last place before it whose chunk has the same feature k:
  // what the table of each feature holds under it when the place's turn comes.
  std::vector<std::uint32_t> before;
  if (features) {
    before.assign(std::size_t{places} * kFeatureCount, kNone);
    std::vector<std::uint32_t> featured;
    for (std::uint32_t p = 0; p < places; ++p) {
      if ((chunks_[chunkAt(holders[p])].bits & kFeatured) != 0) featured.push_back(p);
    }
    for (int k = 0; k < kFeatureCount; ++k) {
      const auto value = [&](std::uint32_t p) { return chunks_[chunkAt(holders[p])].words[k]; };
      std::vector<std::uint32_t> byValue = featured;
      // Stability keeps equal values in place order: values 7, 3, 7 at places 0, 1, 2 sort to
      // places 1, 0, 2, so place 2 finds 0 just before it.
      std::stable_sort(byValue.begin(), byValue.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return value(a) < value(b); });
      for (std::size_t i = 1; i < byValue.size(); ++i) {
        if (value(byValue[i]) == value(byValue[i - 1])) {
          before[std::size_t{byValue[i]} * kFeatureCount + k] = byValue[i - 1];
        }
      }
    }
  }
  Linked linked{std::vector<std::uint32_t>(places, kNone), kNone};
  std::uint32_t tail = kNone;
  for (std::uint32_t p = 0; p < places; ++p) {
    const std::uint32_t file = holders[p].file;
    std::uint32_t after = kNone;
    if (features) {
      const std::uint32_t* const last = &before[std::size_t{p} * kFeatureCount];
      // A candidate must beat this, so it needs at least minShared_ features; on a tie the one
      // found first stays.
      int best = minShared_ - 1;
      for (int k = 0; k < kFeatureCount; ++k) {
        const std::uint32_t found = last[k];
        if (found == kNone) continue;
        if (otherFiles_ && holders[found].file == file) continue;
        int shared = 0;
        // With last = {5, 9, 9, kNone}, place 5 scores 1 and place 9 scores 2, so 9 wins.
        for (int j = 0; j < kFeatureCount; ++j) shared += last[j] == found;
        if (shared > best) {
          best = shared;
          after = found;
        }
      }
    }
    // The file's new chunks have places one after another.
    if (after == kNone && p > 0 && holders[p - 1].file == file) after = p - 1;
    if (after == kNone) after = tail;
    if (after == kNone) {
      linked.head = p;
    } else {
      // Inserting 3 after 0 in 0, 1, 2 gives 0, 3, 1, 2; the next chunk of 3's file, if unmatched,
      // then follows 3.
      linked.next[p] = linked.next[after];
      linked.next[after] = p;
    }
    if (after == tail) tail = p;
  }
  return linked;
}

void Plan::layWindow() {
  std::vector<std::uint32_t> sorted;
  for (auto f = windowStart_; f < files_.size(); ++f) sorted.push_back(f);
  if (placement_ == Placement::chunks) {
    // Each extension's rank among them all, compared as unsigned bytes.
    std::vector<std::uint32_t> byName(extensions_.size());
    for (std::uint32_t e = 0; e < byName.size(); ++e) byName[e] = e;
    std::sort(byName.begin(), byName.end(),
              [&](std::uint32_t a, std::uint32_t b) { return extensions_[a] < extensions_[b]; });
    std::vector<std::uint32_t> rank(extensions_.size());
    for (std::uint32_t r = 0; r < byName.size(); ++r) rank[byName[r]] = r;
    // Files of one extension keep the order they were given in.
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return rank[files_[a].extension] < rank[files_[b].extension];
    });
  }
  order_.insert(order_.end(), sorted.begin(), sorted.end());
  {
    const std::vector<Holder> holders = newChunks(sorted);
    Linked linked;
    try {
      linked = placeChunks(holders, placement_ == Placement::chunks);
    } catch (const std::bad_alloc&) {
      // Without the room to place chunks by their features: each after the one before it in its
      // file, as without the placement.
      linked = placeChunks(holders, false);
    }
    // Counted with the same test the laying loop merges by, so that the reserve is exact.
    std::size_t pieces = 0;
    for (std::uint32_t p = linked.head, last = kNone; p != kNone; last = p, p = linked.next[p]) {
      const Holder& h = holders[p];
      pieces += last == kNone || holders[last].file != h.file ||
                holders[last].offset + lengthOf(chunkAt(holders[last])) != h.offset;
    }
    pieces_.reserve(pieces_.size() + pieces);
    for (std::uint32_t p = linked.head; p != kNone; p = linked.next[p]) {
      const Holder& h = holders[p];
      Chunk& chunk = chunks_[chunkAt(h)];
      const std::int64_t length = lengthOf(chunkAt(h));
      // The features are lost here; streamBytes_, not yet advanced, is this chunk's offset.
      std::memcpy(chunk.words.data(), &streamBytes_, sizeof streamBytes_);
      chunk.bits |= kLaid;
      ++laidChunks_;
      streamBytes_ += length;
      if (!pieces_.empty() && pieces_.back().file == h.file &&
          pieces_.back().fileOffset + pieces_.back().length == h.offset) {
        pieces_.back().length += length;
      } else {
        pieces_.push_back({h.file, h.index, h.offset, length});
      }
    }
  }
  // Runs need the offset of every chunk in these files, repeats included, so they come after the
  // whole window is laid.
  layRuns(windowStart_);
  windowStart_ = static_cast<std::uint32_t>(files_.size());
}

void Plan::layRuns(std::uint32_t from) {
  // Each file's bytes as runs of the stream, consecutive chunks merged: counted, then made.
  const auto eachRun = [&](std::uint32_t f, auto&& take) {
    std::int64_t offset = -1;
    std::int64_t length = 0;
    for (const std::uint32_t c : chunksOf(f)) {
      const std::int64_t at = streamOffsetOf(chunks_[c]);
      // Chunks at 0 (4000 bytes), 4000 (3000 bytes) and 0 again give the runs {0, 7000} and {0,
      // 4000}.
      if (offset >= 0 && offset + length == at) {
        length += lengthOf(c);
        continue;
      }
      if (offset >= 0) take(StreamRun{offset, length});
      offset = at;
      length = lengthOf(c);
    }
    if (offset >= 0) take(StreamRun{offset, length});
  };
  std::size_t runs = 0;
  for (auto f = from; f < files_.size(); ++f) {
    if (!files_[f].leftOut) eachRun(f, [&](const StreamRun&) { ++runs; });
  }
  runs_.reserve(runs_.size() + runs);
  for (auto f = from; f < files_.size(); ++f) {
    File& file = files_[f];
    // Set for left-out files too: with runCount still 0, runs() gives them an empty span.
    file.firstRun = runs_.size();
    if (file.leftOut) continue;
    eachRun(f, [&](const StreamRun& run) { runs_.push_back(run); });
    file.runCount = static_cast<std::uint32_t>(runs_.size() - file.firstRun);
  }
}

}  // namespace tarn
