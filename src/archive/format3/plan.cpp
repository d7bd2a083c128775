#include "archive/format3/plan.h"

#include <algorithm>
#include <cstring>

namespace tarn {

std::string extensionOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return {};
  return name.substr(dot + 1);
}

void Plan::beginFile(const std::string& name) {
  files_.emplace_back().extension = extensionOf(name);
  chunker_.restart();
  hash_ = Sha256();
  sampler_ = FeatureSampler();
}

void Plan::addBytes(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const std::size_t n = chunker_.take(bytes, count);
    hash_.update(bytes, n);
    if (placement_ == Placement::chunks) sampler_.add(bytes, n);
    bytes += n;
    count -= n;
    if (chunker_.ended()) endChunk();
  }
}

void Plan::endChunk() {
  const std::size_t known = chunks_.size();
  files_.back().chunks.push_back(chunkOf(hash_.finish(), chunker_.length()));
  if (chunks_.size() > known) chunks_.back().features = sampler_.features();
  sampler_.restartFeatures();
  chunker_.restart();
  hash_ = Sha256();
}

void Plan::endFile() {
  if (chunker_.length() > 0) endChunk();
}

std::uint32_t Plan::chunkOf(const Sha256Digest& digest, std::int32_t length) {
  if (2 * (chunks_.size() + 1) > slots_.size()) {
    std::vector<std::uint32_t> grown(std::max<std::size_t>(1024, 2 * slots_.size()), 0);
    slots_.swap(grown);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t i = 0; i < chunks_.size(); ++i) {
      std::uint64_t at;
      std::memcpy(&at, chunks_[i].digest.data(), sizeof at);
      while (slots_[at & mask] != 0) ++at;
      slots_[at & mask] = i + 1;
    }
  }
  const std::size_t mask = slots_.size() - 1;
  std::uint64_t at;
  std::memcpy(&at, digest.data(), sizeof at);
  for (;; ++at) {
    const std::uint32_t slot = slots_[at & mask];
    if (slot == 0) break;
    if (chunks_[slot - 1].digest == digest) return slot - 1;
  }
  slots_[at & mask] = static_cast<std::uint32_t>(chunks_.size()) + 1;
  chunks_.push_back({digest, -1, {}, length});
  return static_cast<std::uint32_t>(chunks_.size()) - 1;
}

namespace {

// The chunk placed last with each value of one feature: open addressing over the values, each
// slot the value (high half) and the place + 1 (low half), 0 for a free slot; at most half full.
class LastWith {
 public:
  explicit LastWith(std::size_t most) {
    std::size_t size = 1024;
    while (size < 2 * most) size *= 2;
    slots_.assign(size, 0);
  }
  // The place, or ~0u.
  std::uint32_t find(std::uint32_t value) const {
    for (std::size_t at = start(value);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) return ~0u;
      if (slots_[at] >> 32 == value) return static_cast<std::uint32_t>(slots_[at]) - 1;
    }
  }
  void set(std::uint32_t value, std::uint32_t place) {
    std::size_t at = start(value);
    while (slots_[at] != 0 && slots_[at] >> 32 != value) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = std::uint64_t{value} << 32 | (place + 1);
  }

 private:
  std::size_t start(std::uint32_t value) const {
    return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  std::vector<std::uint64_t> slots_;
};

}  // namespace

Plan::Placed Plan::placedChunks(const std::vector<std::uint32_t>& sorted) const {
  constexpr std::uint32_t kNone = ~0u;
  Placed placed;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> placeOf(chunks_.size(), kNone);  // each new chunk's place
  std::uint32_t head = kNone;
  std::uint32_t tail = kNone;
  std::size_t fresh = 0;
  for (const Chunk& chunk : chunks_) fresh += chunk.streamOffset < 0;
  std::vector<LastWith> lastWith;
  if (placement_ == Placement::chunks) lastWith.assign(kFeatureCount, LastWith(fresh));
  for (const std::uint32_t file : sorted) {
    std::uint32_t previous = kNone;  // the place of the file's last new chunk
    std::int64_t offset = 0;
    const std::vector<std::uint32_t>& chunks = files_[file].chunks;
    for (std::uint32_t index = 0; index < chunks.size();
         offset += chunks_[chunks[index++]].length) {
      const std::uint32_t c = chunks[index];
      if (chunks_[c].streamOffset >= 0 || placeOf[c] != kNone) continue;
      const auto place = static_cast<std::uint32_t>(next.size());
      placeOf[c] = place;
      next.push_back(kNone);
      placed.holders.push_back({c, file, index, offset});
      const Features& f = chunks_[c].features;
      std::uint32_t after = kNone;
      if (placement_ == Placement::chunks && f.any) {
        int best = minShared_ - 1;
        for (int k = 0; k < kFeatureCount; ++k) {
          const std::uint32_t found = lastWith[k].find(f.least[k]);
          if (found == kNone) continue;
          if (otherFiles_ && placed.holders[found].file == file) continue;
          int shared = 0;
          for (int j = 0; j < kFeatureCount; ++j) shared += lastWith[j].find(f.least[j]) == found;
          if (shared > best) {
            best = shared;
            after = found;
          }
        }
        for (int k = 0; k < kFeatureCount; ++k) lastWith[k].set(f.least[k], place);
      }
      if (after == kNone) after = previous;
      if (after == kNone) after = tail;
      if (after == kNone) {
        head = place;
      } else {
        next[place] = next[after];
        next[after] = place;
      }
      if (after == tail) tail = place;
      previous = place;
    }
  }
  placed.order.reserve(next.size());
  for (std::uint32_t p = head; p != kNone; p = next[p]) placed.order.push_back(p);
  return placed;
}

void Plan::layWindow() {
  std::vector<std::uint32_t> sorted;
  for (auto f = windowStart_; f < files_.size(); ++f) sorted.push_back(f);
  if (placement_ == Placement::chunks) {
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
      return files_[a].extension < files_[b].extension;
    });
  }
  order_.insert(order_.end(), sorted.begin(), sorted.end());
  const Placed placed = placedChunks(sorted);
  for (const std::uint32_t p : placed.order) {
    const Holder& h = placed.holders[p];
    Chunk& chunk = chunks_[h.chunk];
    chunk.streamOffset = streamBytes_;
    streamBytes_ += chunk.length;
    if (!pieces_.empty() && pieces_.back().file == h.file &&
        pieces_.back().fileOffset + pieces_.back().length == h.offset) {
      pieces_.back().length += chunk.length;
    } else {
      pieces_.push_back({h.file, h.index, h.offset, chunk.length});
    }
  }
  for (auto f = windowStart_; f < files_.size(); ++f) {
    File& file = files_[f];
    for (const std::uint32_t c : file.chunks) {
      const Chunk& chunk = chunks_[c];
      if (!file.runs.empty() &&
          file.runs.back().offset + file.runs.back().length == chunk.streamOffset) {
        file.runs.back().length += chunk.length;
      } else {
        file.runs.push_back({chunk.streamOffset, chunk.length});
      }
    }
  }
  windowStart_ = static_cast<std::uint32_t>(files_.size());
}

}  // namespace tarn
