#include "archive/format3/read_format3.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include "archive/format2/segment_threads.h"
#include "archive/format3/stream_keep.h"
#include "coder/block_stream.h"
#include "common/big_endian.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/failure.h"
#include "common/memory_limit.h"
#include "common/tarn_api.h"

namespace tarn {

namespace {

// The end record or the catalogue (`damage`) is damaged: nothing can be named.
[[noreturn]] void damaged(std::int64_t offset, int damage = TARN_DAMAGE_CATALOGUE) {
  Failure failure{TARN_E_CORRUPT};
  failure.offset = offset;
  failure.damage = damage;
  throw failure;
}

Record readRecord(ByteReader& archive, std::int64_t at) {
  Record record{};
  if (!archive.seek(at) || archive.read(record.data(), record.size()) < record.size()) {
    failTruncated();
  }
  return record;
}

}  // namespace

std::size_t Format3Layout::segmentOf(std::uint64_t at) const {
  return static_cast<std::size_t>(std::upper_bound(streamAt.begin(), streamAt.end(), at) -
                                  streamAt.begin() - 1);
}

std::optional<std::vector<std::uint8_t>> decodeStreamBody(const std::vector<std::uint8_t>& body,
                                                          std::uint64_t streamBytes,
                                                          ContextPredictor& model,
                                                          const DecodeWatch& watch) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(streamBytes, kMaxBodyLength)));
  std::size_t at = 0;
  while (at < body.size()) {
    if (watch.stop != nullptr && watch.stop->load(std::memory_order_relaxed)) return std::nullopt;
    if (body.size() - at < kBlockHeaderSize || body[at] != kBlockMarker) return std::nullopt;
    const std::uint8_t mode = body[at + 1];
    const auto usize = static_cast<std::int32_t>(getBE32(body.data() + at + 2));
    const auto csize = static_cast<std::int32_t>(getBE32(body.data() + at + 6));
    at += kBlockHeaderSize;
    const bool stored = mode == kStoredMode && usize == csize && csize >= 0 && csize <= (1 << 20);
    const bool compressed =
        mode == kCompressedMode && usize >= 0 && csize >= 4 && csize <= (1 << 17);
    if (!(stored || compressed) || static_cast<std::size_t>(csize) > body.size() - at ||
        static_cast<std::uint64_t>(usize) > streamBytes - out.size()) {
      return std::nullopt;
    }
    const std::size_t had = out.size();
    out.resize(had + static_cast<std::size_t>(usize));
    if (stored) {
      std::copy(body.data() + at, body.data() + at + csize, out.data() + had);
    } else if (!decodeSegmentBlock(body.data() + at, usize, csize, model, out.data() + had)) {
      return std::nullopt;
    }
    at += static_cast<std::size_t>(csize);
    if (watch.done != nullptr) {
      watch.done->fetch_add(kBlockHeaderSize + csize, std::memory_order_relaxed);
      *watch.counted += kBlockHeaderSize + csize;
    }
    if (watch.poll != nullptr) watch.poll->poll();
  }
  if (out.size() != streamBytes) return std::nullopt;
  return out;
}

Format3Layout readCatalogue(ByteReader& archive, std::int64_t size, LazyModel& model) {
  if (size < 4 + 2 * kRecordSize) failTruncated();
  const std::int64_t endAt = size - kRecordSize;
  const std::optional<EndRecord3> end = decodeEndRecord3(readRecord(archive, endAt));
  if (!end || end->archiveLength != static_cast<std::uint64_t>(size) || end->catalogueOffset < 4 ||
      end->catalogueOffset > static_cast<std::uint64_t>(endAt - kRecordSize)) {
    damaged(endAt, TARN_DAMAGE_END);
  }
  Format3Layout layout;
  layout.catalogueAt = static_cast<std::int64_t>(end->catalogueOffset);
  const std::optional<CatalogueHeader> header =
      decodeCatalogueHeader(readRecord(archive, layout.catalogueAt));
  if (!header || header->bodyLength == 0 || header->bodyLength > kMaxBodyLength ||
      header->catalogueBytes > kMaxCatalogueBytes ||
      layout.catalogueAt + kRecordSize + static_cast<std::int64_t>(header->bodyLength) != endAt) {
    damaged(layout.catalogueAt);
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(header->bodyLength));
  if (archive.read(body.data(), body.size()) < body.size()) failTruncated();
  if (crc32c(body.data(), body.size()) != header->bodyCrc) damaged(layout.catalogueAt);
  model.renew(static_cast<std::int64_t>(header->catalogueBytes));
  const std::optional<std::vector<std::uint8_t>> bytes =
      decodeStreamBody(body, header->catalogueBytes, model.get());
  if (!bytes) damaged(layout.catalogueAt);
  std::optional<Catalogue> catalogue =
      decodeCatalogue(bytes->data(), bytes->size(), end->segments, header->entries);
  if (!catalogue) damaged(layout.catalogueAt);
  layout.catalogue = std::move(*catalogue);
  // The segments lie one after another from the header on, up to the catalogue.
  std::int64_t at = 4;
  std::uint64_t stream = 0;
  for (const CatalogueSegment& segment : layout.catalogue.segments) {
    layout.segmentAt.push_back(at);
    layout.streamAt.push_back(stream);
    at += kRecordSize + static_cast<std::int64_t>(segment.bodyLength);
    stream += segment.streamBytes;
  }
  if (at != layout.catalogueAt) damaged(layout.catalogueAt);
  return layout;
}

int readStreamSegment(ByteReader& archive, const Format3Layout& layout, std::size_t index,
                      std::vector<std::uint8_t>& body) {
  const CatalogueSegment& place = layout.catalogue.segments[index];
  const std::optional<SegmentHeader> header =
      decodeSegmentHeader(readRecord(archive, layout.segmentAt[index]));
  body.clear();
  if (!header) return TARN_DAMAGE_HEADER;
  if (header->index != index || header->bodyLength != place.bodyLength ||
      header->continuedAt != layout.streamAt[index]) {
    return TARN_DAMAGE_ORDER;
  }
  body.resize(static_cast<std::size_t>(place.bodyLength));
  if (archive.read(body.data(), body.size()) < body.size()) failTruncated();
  if (crc32c(body.data(), body.size()) != header->bodyCrc) {
    body = std::vector<std::uint8_t>();
    return TARN_DAMAGE_BODY;
  }
  return 0;
}

namespace {

// A segment read and checked on the caller's thread, decoded on a thread of its own into its
// stream bytes.
struct StreamDecode final : SegmentTask {
  void run(LazyModel& model) override {
    model.renew(static_cast<std::int64_t>(streamBytes));
    std::optional<std::vector<std::uint8_t>> decoded =
        decodeStreamBody(body, streamBytes, model.get(), watch);
    body = std::vector<std::uint8_t>();
    if (decoded) {
      stream = std::move(*decoded);
    } else {
      damage = TARN_DAMAGE_DECODE;
    }
  }
  std::size_t index = 0;
  std::uint64_t streamBytes = 0;
  std::vector<std::uint8_t> body;
  int damage = 0;  // a TARN_DAMAGE_..., found on either thread
  bool started = false;
  DecodeWatch watch;
  std::int64_t counted = 0;  // the body's bytes that its blocks counted as decoded
  std::vector<std::uint8_t> stream;
};

// A stretch of a file's bytes in one segment, in the file's order.
struct Piece {
  std::uint32_t segment;
  std::uint64_t streamOffset;
  std::int64_t length;
};

// A stretch of a segment's stream bytes that a file needs.
struct Need {
  std::uint32_t entry;
  std::uint64_t streamOffset;
  std::int64_t length;
};

class Format3Reader {
 public:
  Format3Reader(ByteReader& archive, std::int64_t size, std::span<const std::string> newNames,
                OutputFolder& folder, Session& session, int threads, const Format3Limits& limits)
      : archive_(archive),
        size_(size),
        newNames_(newNames),
        folder_(folder),
        session_(session),
        limits_(limits),
        files_(folder, session, newNames, true),
        keep_(folder, limits.keptInMemory),
        threads_(threadsThatFit(threads, kCallerMemory), limits.sizes) {}
  ~Format3Reader() {
    // Threads still at work (after a write error or a cancel) stop at their next block.
    stop_.store(true);
    for (const auto& task : inFlight_) {
      if (task->started) threads_.settle(*task);
    }
    session_.trackCoded(nullptr);
  }

  ExtractOutcome run() {
    {
      // Gone before the threads make theirs, which take its tables back.
      LazyModel catalogueModel(limits_.sizes);
      layout_ = readCatalogue(archive_, size_, catalogueModel);
    }
    // The header, the catalogue and the end record are read; the segments count as they decode.
    done_.store(4 + size_ - layout_.catalogueAt);
    session_.trackCoded(&done_);
    mapPieces();
    orderCompletion();
    complete(-1);  // empty files, and files whose bytes no segment holds
    const std::size_t segments = layout_.catalogue.segments.size();
    for (std::size_t s = 0; s < segments; ++s) {
      auto task = std::make_unique<StreamDecode>();
      task->index = s;
      task->streamBytes = layout_.catalogue.segments[s].streamBytes;
      task->watch = {&stop_, &done_, &task->counted, nullptr};
      task->damage = readStreamSegment(archive_, layout_, s, task->body);
      session_.poll();
      inFlight_.push_back(std::move(task));
      StreamDecode& t = *inFlight_.back();
      if (t.damage == 0) {
        // Where the caller's thread decodes it, its progress is told as it goes.
        if (threads_.width() == 1) t.watch.poll = &session_;
        t.started = true;
        threads_.start(t);
      }
      while (static_cast<int>(inFlight_.size()) >= threads_.width()) finishFront();
    }
    while (!inFlight_.empty()) finishFront();
    return {whole_, files_.everyEntry()};
  }

 private:
  enum class State : std::uint8_t { waiting, done, damaged };

  // Each entry's runs cut at the segments' ends: its pieces, in its order, and each segment's
  // needs, in the catalogue's order.
  void mapPieces() {
    const std::vector<CatalogueEntry>& entries = layout_.catalogue.entries;
    firstPiece_.reserve(entries.size() + 1);
    needs_.resize(layout_.catalogue.segments.size());
    last_.assign(entries.size(), -1);
    for (std::uint32_t e = 0; e < entries.size(); ++e) {
      firstPiece_.push_back(pieces_.size());
      for (const StreamRun& run : entries[e].runs) {
        auto offset = static_cast<std::uint64_t>(run.offset);
        for (std::int64_t left = run.length; left > 0;) {
          const std::size_t s = layout_.segmentOf(offset);
          const std::uint64_t end = layout_.streamAt[s] + layout_.catalogue.segments[s].streamBytes;
          const auto n = static_cast<std::int64_t>(
              std::min<std::uint64_t>(static_cast<std::uint64_t>(left), end - offset));
          pieces_.push_back({static_cast<std::uint32_t>(s), offset, n});
          needs_[s].push_back({e, offset, n});
          last_[e] = std::max(last_[e], static_cast<std::int64_t>(s));
          offset += static_cast<std::uint64_t>(n);
          left -= n;
        }
      }
    }
    firstPiece_.push_back(pieces_.size());
    state_.assign(entries.size(), State::waiting);
  }

  // The segment after which each entry is made and named: its last, or, for a name that an
  // earlier entry has too, no sooner than that one's, so that the earlier one takes the name
  // where it is whole, as in the other formats. The order in which they come.
  void orderCompletion() {
    const std::vector<CatalogueEntry>& entries = layout_.catalogue.entries;
    completesAfter_ = last_;
    std::unordered_map<std::string, std::int64_t> byPath;
    for (std::uint32_t e = 0; e < entries.size(); ++e) {
      const std::optional<std::string> path = e < newNames_.size()
                                                  ? std::optional<std::string>(newNames_[e])
                                                  : safeOutputPath(entries[e].name);
      wanted_.push_back(folder_.writes() && path.has_value());
      if (!path) continue;
      const auto [it, first] = byPath.try_emplace(*path, completesAfter_[e]);
      if (!first) it->second = completesAfter_[e] = std::max(completesAfter_[e], it->second);
    }
    order_.resize(entries.size());
    for (std::uint32_t e = 0; e < entries.size(); ++e) order_[e] = e;
    std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return completesAfter_[a] < completesAfter_[b];
    });
  }

  // The oldest segment in flight, decoded (or damaged), at its turn.
  void finishFront() {
    StreamDecode& task = *inFlight_.front();
    if (task.started) {
      while (!threads_.waitFor(task, SegmentThreads::kPollEvery)) session_.poll();
    }
    if (task.outOfMemory()) throw std::bad_alloc();
    const std::size_t s = task.index;
    if (task.damage != 0) {
      reportDamage(s, task.damage);
    } else if (folder_.writes()) {
      keepFor(s, task.stream);
    }
    complete(static_cast<std::int64_t>(s), &task.stream);
    keep_.release(static_cast<std::int64_t>(s));
    // The segment's bytes that its blocks did not count: its header, and what was not decoded.
    const std::int64_t length =
        kRecordSize + static_cast<std::int64_t>(layout_.catalogue.segments[s].bodyLength);
    done_.fetch_add(length - task.counted, std::memory_order_relaxed);
    inFlight_.pop_front();
  }

  // The stream bytes of segment `s` that entries made after it need, kept until the last of
  // them is done: each byte until the latest segment of those that need it.
  void keepFor(std::size_t s, const std::vector<std::uint8_t>& stream) {
    std::vector<const Need*> later;
    for (const Need& need : needs_[s]) {
      if (completesAfter_[need.entry] > static_cast<std::int64_t>(s) &&
          state_[need.entry] == State::waiting && wanted_[need.entry]) {
        later.push_back(&need);
      }
    }
    if (later.empty()) return;
    // Latest first: each stretch is the latest's that needs it, the rest of a need filling gaps.
    std::stable_sort(later.begin(), later.end(), [&](const Need* a, const Need* b) {
      return completesAfter_[a->entry] > completesAfter_[b->entry];
    });
    struct Stretch {
      std::uint64_t end;
      std::uint32_t entry;
    };
    std::map<std::uint64_t, Stretch> kept;
    for (const Need* need : later) {
      std::uint64_t at = need->streamOffset;
      const std::uint64_t end = at + static_cast<std::uint64_t>(need->length);
      auto next = kept.upper_bound(at);
      if (next != kept.begin() && std::prev(next)->second.end > at)
        at = std::prev(next)->second.end;
      while (at < end) {
        const std::uint64_t gapEnd = next == kept.end() ? end : std::min(end, next->first);
        if (gapEnd > at) kept.emplace_hint(next, at, Stretch{gapEnd, need->entry});
        if (next == kept.end() || next->first >= end) break;
        at = next->second.end;
        ++next;
      }
    }
    // Neighbours kept until the same segment are kept as one.
    const std::uint64_t base = layout_.streamAt[s];
    for (auto it = kept.begin(); it != kept.end();) {
      const std::uint64_t start = it->first;
      const std::uint32_t entry = it->second.entry;
      std::uint64_t end = it->second.end;
      for (++it; it != kept.end() && it->first == end &&
                 completesAfter_[it->second.entry] == completesAfter_[entry];
           ++it) {
        end = it->second.end;
      }
      keep_.keep(start, stream.data() + (start - base), static_cast<std::size_t>(end - start),
                 completesAfter_[entry], layout_.catalogue.entries[entry].name);
    }
  }

  // Makes, writes and names every entry due after segment `s` (-1: before the first), from
  // `stream`, the segment's bytes, and from what was kept of the segments before.
  void complete(std::int64_t s, const std::vector<std::uint8_t>* stream = nullptr) {
    const std::vector<CatalogueEntry>& entries = layout_.catalogue.entries;
    for (; nextDue_ < order_.size() && completesAfter_[order_[nextDue_]] <= s; ++nextDue_) {
      const std::uint32_t e = order_[nextDue_];
      if (state_[e] != State::waiting) continue;
      state_[e] = State::done;
      files_.begin(entries[e].name, e);
      ByteWriter* const out = files_.writer();
      if (out == nullptr) continue;
      for (std::size_t p = firstPiece_[e]; p < firstPiece_[e + 1]; ++p) {
        const Piece& piece = pieces_[p];
        if (static_cast<std::int64_t>(piece.segment) == s) {
          const std::uint8_t* bytes =
              stream->data() + (piece.streamOffset - layout_.streamAt[piece.segment]);
          writeCounted(*out, bytes, piece.length);
        } else {
          keep_.copy(piece.streamOffset, piece.length, *out);
        }
      }
      files_.finish(&entries[e].attributes);
    }
  }

  // Writes in pieces, so that the progress line and a cancel are seen within a large file.
  void writeCounted(ByteWriter& out, const std::uint8_t* bytes, std::int64_t count) {
    constexpr std::int64_t kPiece = std::int64_t{1} << 16;
    for (std::int64_t n; count > 0; bytes += n, count -= n) {
      n = std::min(count, kPiece);
      out.write(bytes, static_cast<std::size_t>(n));
      session_.countProgress(static_cast<std::int32_t>(n));
    }
  }

  // Segment `s` is damaged: it is reported, and every entry with bytes in it that is not done.
  void reportDamage(std::size_t s, int damage) {
    tarn_event event{};
    event.type = TARN_EVENT_DAMAGED_SEGMENT;
    event.bytes_in = static_cast<std::int64_t>(s);
    event.bytes_out = layout_.segmentAt[s];
    event.reason = damage;
    session_.report(event);
    whole_ = false;
    for (const Need& need : needs_[s]) {
      if (state_[need.entry] != State::waiting) continue;
      state_[need.entry] = State::damaged;
      tarn_event named{};
      named.type = TARN_EVENT_DAMAGED_ENTRY;
      named.name = layout_.catalogue.entries[need.entry].name.c_str();
      session_.report(named);
    }
  }

  ByteReader& archive_;
  std::int64_t size_;
  std::span<const std::string> newNames_;
  OutputFolder& folder_;
  Session& session_;
  Format3Limits limits_;
  EntryFiles files_;
  StreamKeep keep_;
  SegmentThreads threads_;
  std::atomic<bool> stop_{false};
  // The archive's bytes done with: the catalogue's, the segments' before the front, and the
  // blocks the threads have decoded since; the progress line's share of the archive.
  std::atomic<std::int64_t> done_{0};
  Format3Layout layout_;
  std::vector<Piece> pieces_;
  std::vector<std::size_t> firstPiece_;   // each entry's first piece, and one past the last's
  std::vector<std::vector<Need>> needs_;  // each segment's
  std::vector<std::int64_t> last_;        // each entry's last segment, -1 for none
  std::vector<std::int64_t> completesAfter_;
  std::vector<bool> wanted_;  // whether the entry may be written: a path, a folder that writes
  std::vector<std::uint32_t> order_;  // the entries by completesAfter_, stable
  std::size_t nextDue_ = 0;
  std::vector<State> state_;
  std::deque<std::unique_ptr<StreamDecode>> inFlight_;
  bool whole_ = true;
};

}  // namespace

ExtractOutcome readFormat3(ByteReader& archive, std::int64_t size,
                           std::span<const std::string> newNames, OutputFolder& folder,
                           Session& session, int threads, const Format3Limits& limits) {
  return Format3Reader(archive, size, newNames, folder, session, threads, limits).run();
}

}  // namespace tarn
