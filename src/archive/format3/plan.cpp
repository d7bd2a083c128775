#include "archive/format3/plan.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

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

std::vector<std::uint32_t> Plan::placedChunks(const std::vector<std::uint32_t>& sorted) const {
  constexpr std::uint32_t kNone = ~0u;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> owner;  // the file of each chunk placed, by its place in `next`
  std::unordered_map<std::uint32_t, std::uint32_t> placeOf;  // chunk -> its place
  std::vector<std::uint32_t> chunkAt;
  std::uint32_t head = kNone;
  std::uint32_t tail = kNone;
  std::array<std::unordered_map<std::uint32_t, std::uint32_t>, kFeatureCount> lastWith;
  for (const std::uint32_t file : sorted) {
    std::uint32_t previous = kNone;  // the place of the file's last new chunk
    for (const std::uint32_t c : files_[file].chunks) {
      if (chunks_[c].streamOffset >= 0 || placeOf.count(c) != 0) continue;
      const auto place = static_cast<std::uint32_t>(next.size());
      placeOf[c] = place;
      next.push_back(kNone);
      owner.push_back(file);
      chunkAt.push_back(c);
      const Features& f = chunks_[c].features;
      std::uint32_t after = kNone;
      if (placement_ == Placement::chunks && f.any) {
        int best = minShared_ - 1;
        for (int k = 0; k < kFeatureCount; ++k) {
          const auto found = lastWith[k].find(f.least[k]);
          if (found == lastWith[k].end()) continue;
          if (otherFiles_ && owner[found->second] == file) continue;
          int shared = 0;
          for (int j = 0; j < kFeatureCount; ++j) {
            const auto other = lastWith[j].find(f.least[j]);
            shared += other != lastWith[j].end() && other->second == found->second;
          }
          if (shared > best) {
            best = shared;
            after = found->second;
          }
        }
        for (int k = 0; k < kFeatureCount; ++k) lastWith[k][f.least[k]] = place;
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
  std::vector<std::uint32_t> order;
  order.reserve(next.size());
  for (std::uint32_t p = head; p != kNone; p = next[p]) order.push_back(chunkAt[p]);
  return order;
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
  // Where each new chunk's first holder in the order has it: the file, the chunk's place among
  // its chunks, and its offset.
  struct Holder {
    std::uint32_t file;
    std::uint32_t index;
    std::int64_t offset;
  };
  std::unordered_map<std::uint32_t, Holder> holder;
  for (const std::uint32_t f : sorted) {
    std::int64_t at = 0;
    for (std::uint32_t i = 0; i < files_[f].chunks.size(); ++i) {
      const std::uint32_t c = files_[f].chunks[i];
      if (chunks_[c].streamOffset < 0) holder.emplace(c, Holder{f, i, at});
      at += chunks_[c].length;
    }
  }
  for (const std::uint32_t c : placedChunks(sorted)) {
    Chunk& chunk = chunks_[c];
    chunk.streamOffset = streamBytes_;
    streamBytes_ += chunk.length;
    const Holder& h = holder.at(c);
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
