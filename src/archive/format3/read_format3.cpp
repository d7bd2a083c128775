#include "archive/format3/read_format3.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "archive/format2/segment_threads.h"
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

std::optional<std::vector<std::uint8_t>> decodeStreamBody(const std::vector<std::uint8_t>& body,
                                                          std::uint64_t streamBytes,
                                                          ContextPredictor& model) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(streamBytes, kMaxBodyLength)));
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 10 || body[at] != kBlockMarker) return std::nullopt;
    const std::uint8_t mode = body[at + 1];
    const auto usize = static_cast<std::int32_t>(getBE32(body.data() + at + 2));
    const auto csize = static_cast<std::int32_t>(getBE32(body.data() + at + 6));
    at += 10;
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
    } else {
      SegmentBlockDecoder decoder(body.data() + at, usize, csize);
      bool sound = true;
      decoder.decode(out.data() + had, usize, model, sound);
      if (!sound) return std::nullopt;
    }
    at += static_cast<std::size_t>(csize);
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

namespace {

// A segment read and decoded on a thread of its own: its header and body read on the caller's
// thread, checked there, and decoded on the thread.
struct StreamDecode final : SegmentTask {
  void run(LazyModel& model) override {
    model.renew(static_cast<std::int64_t>(streamBytes));
    std::optional<std::vector<std::uint8_t>> decoded =
        decodeStreamBody(body, streamBytes, model.get());
    body = {};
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
  std::vector<std::uint8_t> stream;
};

// Where a file's bytes of one segment go: the file's offset, and the stream's.
struct Piece {
  std::uint32_t entry;
  std::int64_t fileOffset;
  std::uint64_t streamOffset;
  std::int64_t length;
};

struct Extracted {
  std::int64_t first = -1;  // the segments that hold its bytes, or -1 for an empty file
  std::int64_t last = -1;
  enum class State { waiting, open, done } state = State::waiting;
  bool damaged = false;
  bool across = false;         // held open from one segment to a later one
  std::size_t piecesLeft = 0;  // to write, once open
  std::unique_ptr<OutputFile> file;
  std::string path;
};

class Format3Reader {
 public:
  Format3Reader(ByteReader& archive, std::int64_t size, std::span<const std::string> newNames,
                OutputFolder& folder, Session& session, int threads, const ModelSizes& sizes)
      : archive_(archive),
        size_(size),
        newNames_(newNames),
        folder_(folder),
        session_(session),
        sizes_(sizes),
        threads_(threadsThatFit(threads, kCallerMemory), sizes) {
    // Half the descriptors the process may open, so that the archive, the folders being made and
    // the one file of a single segment keep the rest. Each file it cannot hold costs a further
    // pass over the segments it needs: a tree of 6 GB with two copies of a library folder crosses
    // a segment's end with up to 4,543 such files at once (2027-01-03), and took three passes
    // under `ulimit -n 20000` with a quarter.
    if (const std::int64_t limit = platform::openFilesAtMost(); limit >= 0) {
      openAcrossAtMost_ =
          std::clamp<std::size_t>(static_cast<std::size_t>(limit / 2), 1, kOpenAcross);
    }
  }
  ~Format3Reader() {
    for (const auto& task : inFlight_) {
      if (task->started) threads_.settle(*task);
    }
  }

  ExtractOutcome run() {
    LazyModel catalogueModel(sizes_);
    layout_ = readCatalogue(archive_, size_, catalogueModel);
    const Catalogue& catalogue = layout_.catalogue;
    pieces_.resize(catalogue.segments.size());
    entries_.resize(catalogue.entries.size());
    for (std::uint32_t e = 0; e < catalogue.entries.size(); ++e) {
      std::int64_t at = 0;
      for (const StreamRun& run : catalogue.entries[e].runs) {
        // The run cut at the segments' ends.
        auto offset = static_cast<std::uint64_t>(run.offset);
        std::int64_t left = run.length;
        while (left > 0) {
          const auto s = static_cast<std::size_t>(
              std::upper_bound(layout_.streamAt.begin(), layout_.streamAt.end(), offset) -
              layout_.streamAt.begin() - 1);
          const std::uint64_t end = layout_.streamAt[s] + catalogue.segments[s].streamBytes;
          const auto n = static_cast<std::int64_t>(
              std::min<std::uint64_t>(static_cast<std::uint64_t>(left), end - offset));
          pieces_[s].push_back({e, at, offset, n});
          Extracted& x = entries_[e];
          ++x.piecesLeft;
          if (x.first < 0) x.first = static_cast<std::int64_t>(s);
          x.first = std::min(x.first, static_cast<std::int64_t>(s));
          x.last = std::max(x.last, static_cast<std::int64_t>(s));
          offset += static_cast<std::uint64_t>(n);
          at += n;
          left -= n;
        }
      }
    }
    // Empty files first, then passes over the segments until every file is done.
    for (std::uint32_t e = 0; e < entries_.size(); ++e) {
      if (entries_[e].first < 0) {
        open(e);
        finish(e);
      }
    }
    std::vector<bool> needed(pieces_.size(), true);
    while (std::find(needed.begin(), needed.end(), true) != needed.end()) {
      pass(needed);
      std::fill(needed.begin(), needed.end(), false);
      for (const Extracted& x : entries_) {
        if (x.state != Extracted::State::waiting) continue;
        for (std::int64_t s = x.first; s <= x.last; ++s) needed[static_cast<std::size_t>(s)] = true;
      }
    }
    return outcome_;
  }

 private:
  // One pass over the segments in `needed`, in order, with as many decoded at once as threads.
  void pass(const std::vector<bool>& needed) {
    for (std::size_t s = 0; s < needed.size(); ++s) {
      if (!needed[s]) continue;
      auto task = std::make_unique<StreamDecode>();
      task->index = s;
      task->streamBytes = layout_.catalogue.segments[s].streamBytes;
      readSegment(*task);
      inFlight_.push_back(std::move(task));
      StreamDecode& t = *inFlight_.back();
      if (t.damage == 0) {
        threads_.start(t);
        t.started = true;
      }
      while (static_cast<int>(inFlight_.size()) >= threads_.width()) handleFront();
    }
    while (!inFlight_.empty()) handleFront();
  }

  // The segment's header and body, checked against the catalogue and the body's check.
  void readSegment(StreamDecode& task) {
    const std::size_t s = task.index;
    const CatalogueSegment& place = layout_.catalogue.segments[s];
    Record record{};
    if (!archive_.seek(layout_.segmentAt[s]) ||
        archive_.read(record.data(), record.size()) < record.size()) {
      failTruncated();
    }
    const std::optional<SegmentHeader> header = decodeSegmentHeader(record);
    if (!header) {
      task.damage = TARN_DAMAGE_HEADER;
      return;
    }
    if (header->index != s || header->bodyLength != place.bodyLength ||
        header->continuedAt != layout_.streamAt[s]) {
      task.damage = TARN_DAMAGE_ORDER;
      return;
    }
    task.body.resize(static_cast<std::size_t>(place.bodyLength));
    if (archive_.read(task.body.data(), task.body.size()) < task.body.size()) failTruncated();
    if (crc32c(task.body.data(), task.body.size()) != header->bodyCrc) {
      task.damage = TARN_DAMAGE_BODY;
      task.body = {};
    }
    session_.poll();
  }

  // The oldest segment in flight, decoded: its bytes go to every file that holds them.
  void handleFront() {
    StreamDecode& task = *inFlight_.front();
    if (task.started) threads_.waitFor(task);
    if (task.outOfMemory()) throw std::bad_alloc();
    const std::size_t s = task.index;
    if (task.damage != 0) {
      reportDamage(s, task.damage);
    } else {
      for (const Piece& piece : pieces_[s]) {
        Extracted& x = entries_[piece.entry];
        if (x.state == Extracted::State::waiting && x.first == static_cast<std::int64_t>(s)) {
          // A file of several segments waits for a later pass while too many are open.
          if (x.last > x.first && openAcross_ >= openAcrossAtMost_) continue;
          open(piece.entry);
          x.across = x.last > x.first;
          openAcross_ += x.across;
        }
        if (x.state != Extracted::State::open || !x.file) continue;
        const std::uint8_t* bytes = task.stream.data() + (piece.streamOffset - layout_.streamAt[s]);
        const Descriptor* handle = x.file->descriptor();
        const int error = handle == nullptr
                              ? EBADF
                              : platform::writeAt(*handle, piece.fileOffset, bytes,
                                                  static_cast<std::size_t>(piece.length));
        if (error != 0) throw Failure{TARN_E_WRITE, error, x.path};
        // Its last piece: named now, so that a segment of many files holds one open at a time.
        if (--x.piecesLeft == 0) finish(piece.entry);
      }
      session_.countProgress(
          static_cast<std::int32_t>(std::min<std::size_t>(task.stream.size(), 1 << 30)));
    }
    // Files that could not be made are done at their last segment all the same.
    for (const Piece& piece : pieces_[s]) {
      Extracted& x = entries_[piece.entry];
      if (x.state == Extracted::State::open && x.last == static_cast<std::int64_t>(s)) {
        finish(piece.entry);
      }
    }
    inFlight_.pop_front();
  }

  void reportDamage(std::size_t s, int damage) {
    tarn_event event{};
    event.type = TARN_EVENT_DAMAGED_SEGMENT;
    event.bytes_in = static_cast<std::int64_t>(s);
    event.bytes_out = layout_.segmentAt[s];
    event.reason = damage;
    session_.report(event);
    outcome_.whole = false;
    for (const Piece& piece : pieces_[s]) {
      Extracted& x = entries_[piece.entry];
      if (x.damaged) continue;
      x.damaged = true;
      x.file.reset();  // never named
      x.state = Extracted::State::done;
      openAcross_ -= x.across;
      x.across = false;
      tarn_event named{};
      named.type = TARN_EVENT_DAMAGED_ENTRY;
      named.name = layout_.catalogue.entries[piece.entry].name.c_str();
      session_.report(named);
    }
  }

  // The entry's file made, or why not, as the other formats make theirs.
  void open(std::uint32_t e) {
    Extracted& x = entries_[e];
    x.state = Extracted::State::open;
    const std::string& name = layout_.catalogue.entries[e].name;
    tarn_event event{};
    event.name = name.c_str();
    if (!folder_.writes()) {
      event.type = TARN_EVENT_TESTED;
      session_.report(event);
      return;
    }
    const bool renamed = e < newNames_.size();
    const std::optional<std::string> path =
        renamed ? std::optional<std::string>(newNames_[e]) : safeOutputPath(name);
    if (!path) {
      reportNotExtracted(session_, name, nullptr, TARN_REASON_UNSAFE_NAME);
      outcome_.everyEntry = false;
      return;
    }
    x.path = *path;
    CreatedOutput created = folder_.create(*path, renamed);
    switch (created.status) {
      case CreatedOutput::Status::exists:
        reportKept(session_, name, x.path);
        return;
      case CreatedOutput::Status::failed:
        reportNotExtracted(session_, name, &x.path, TARN_REASON_CANNOT_CREATE, created.error);
        outcome_.everyEntry = false;
        return;
      case CreatedOutput::Status::link:
        reportNotExtracted(session_, name, &x.path, TARN_REASON_LINK_ON_PATH);
        outcome_.everyEntry = false;
        return;
      case CreatedOutput::Status::notAFile:
        reportNotExtracted(session_, name, &x.path, TARN_REASON_NOT_A_FILE_NAME);
        outcome_.everyEntry = false;
        return;
      case CreatedOutput::Status::created:
        break;
    }
    x.file = std::move(created.file);
    event.type = TARN_EVENT_ENTRY;
    event.path = x.path.c_str();
    event.renamed = renamed || x.path != name;
    session_.report(event);
  }

  // Every byte of the entry is written: its permission bits (as tar restores them: less the
  // umask, unless the run is root's) and time, then its name.
  void finish(std::uint32_t e) {
    Extracted& x = entries_[e];
    openAcross_ -= x.across;
    x.across = false;
    x.state = Extracted::State::done;
    if (!x.file) return;
    // A file in memory (the fuzz targets') has no handle, and none of either.
    const Descriptor* handle = x.file->descriptor();
    int error = handle != nullptr ? restoreAttributes(attributes_, *handle,
                                                      layout_.catalogue.entries[e].attributes)
                                  : 0;
    const PendingFile::Named named =
        error == 0 ? x.file->finish(error) : PendingFile::Named::failed;
    const std::string& name = layout_.catalogue.entries[e].name;
    if (named == PendingFile::Named::taken) {
      reportKept(session_, name, x.path);
    } else if (named == PendingFile::Named::failed) {
      reportNotExtracted(session_, name, &x.path, TARN_REASON_CANNOT_CREATE, error);
      outcome_.everyEntry = false;
    }
    x.file.reset();
  }

  ByteReader& archive_;
  std::int64_t size_;
  std::span<const std::string> newNames_;
  OutputFolder& folder_;
  Session& session_;
  platform::AttributeSetter attributes_;
  ModelSizes sizes_;
  SegmentThreads threads_;
  Format3Layout layout_;
  std::vector<std::vector<Piece>> pieces_;
  std::vector<Extracted> entries_;
  std::deque<std::unique_ptr<StreamDecode>> inFlight_;
  std::size_t openAcross_ = 0;
  std::size_t openAcrossAtMost_ = kOpenAcross;  // where the limit does not say
  ExtractOutcome outcome_;
};

}  // namespace

ExtractOutcome readFormat3(ByteReader& archive, std::int64_t size,
                           std::span<const std::string> newNames, OutputFolder& folder,
                           Session& session, int threads, const ModelSizes& sizes) {
  return Format3Reader(archive, size, newNames, folder, session, threads, sizes).run();
}

}  // namespace tarn
