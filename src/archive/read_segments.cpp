#include "archive/read_segments.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "archive/extract.h"
#include "archive/list.h"
#include "archive/segment_threads.h"
#include "archive/segments.h"
#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/failure.h"
#include "common/memory_limit.h"

namespace tarn {

namespace {

// Where reading stops short of the end record: the archive ends where a record belongs.
constexpr int kCut = -1;

// The next record of the archive, found from the headers alone.
struct NextRecord {
  enum class Kind { segment, end, stop };
  Kind kind = Kind::stop;
  std::int64_t offset = 0;
  SegmentHeader header;
  EndRecord end;
  Record record{};
  // stop: the damage found: a damaged segment's TARN_DAMAGE_..., TARN_DAMAGE_END for a damaged
  // end record, or kCut.
  int reason = 0;
};

// Reads the record at `archive`'s position: the segment `index`, or the end record, which must
// close an archive of `archiveSize` bytes (negative: not known, as of a pipe: the end record must
// then be followed by the end of the stream). A segment header's body is not read.
NextRecord readRecord(ByteReader& archive, std::int64_t archiveSize, std::uint32_t index) {
  NextRecord next;
  next.offset = archive.position();
  Record& record = next.record;
  if (archive.read(record.data(), record.size()) < record.size()) {
    next.reason = kCut;
    return next;
  }
  if (isEndRecord(record)) {
    const std::optional<EndRecord> end = decodeEndRecord(record);
    const std::int64_t length = archive.position();
    if (!end || end->segments != index ||
        end->archiveLength != static_cast<std::uint64_t>(length) ||
        (archiveSize >= 0 ? length != archiveSize : archive.get() >= 0)) {
      next.reason = TARN_DAMAGE_END;
      return next;
    }
    next.kind = NextRecord::Kind::end;
    next.end = *end;
    return next;
  }
  const std::optional<SegmentHeader> header = decodeSegmentHeader(record);
  if (!header) {
    next.reason = TARN_DAMAGE_HEADER;
  } else if (header->index != index) {
    next.reason = TARN_DAMAGE_ORDER;
  } else if (header->bodyLength > static_cast<std::uint64_t>(kMaxBodyLength) ||
             (archiveSize >= 0 &&
              static_cast<std::int64_t>(header->bodyLength) > archiveSize - archive.position())) {
    next.reason = TARN_DAMAGE_TOO_LONG;
  } else {
    next.kind = NextRecord::Kind::segment;
    next.header = *header;
  }
  return next;
}

// Reports a damaged segment: `index`, at `offset`, and why.
void reportDamagedSegment(Session& session, std::int64_t index, std::int64_t offset, int reason) {
  tarn_event event{};
  event.type = TARN_EVENT_DAMAGED_SEGMENT;
  event.bytes_in = index;
  event.bytes_out = offset;
  event.reason = reason;
  session.report(event);
}

// Reports a stop: the damaged segment `index`, the cut or the damaged end record.
void reportStop(Session& session, const NextRecord& stop, std::uint32_t index) {
  if (stop.reason == kCut || stop.reason == TARN_DAMAGE_END) {
    tarn_event event{};
    event.type = stop.reason == kCut ? TARN_EVENT_CUT : TARN_EVENT_DAMAGED_END;
    event.bytes_out = stop.offset;
    session.report(event);
  } else {
    reportDamagedSegment(session, index, stop.offset, stop.reason);
  }
}

// The Failure of a stop, for the listing, which ends there.
Failure stopFailure(const NextRecord& stop, std::uint32_t index) {
  if (stop.reason == kCut) return Failure{TARN_E_TRUNCATED, 0, {}, stop.offset};
  Failure failure{TARN_E_CORRUPT, 0, {}, stop.offset};
  failure.damage = stop.reason;
  if (stop.reason != TARN_DAMAGE_END) failure.segment = index;
  return failure;
}

// What a segment's reader reports of an entry once the segment is done: the event, its strings
// kept until then.
struct Deferred {
  tarn_event event{};
  std::string name;
  std::string path;
  void report(Session& session) {
    event.name = name.c_str();
    event.path = path.empty() ? nullptr : path.c_str();
    session.report(event);
  }
};

// A file being extracted, which the threads that decode its parts write at offsets.
struct SharedOutput {
  std::unique_ptr<OutputFile> file;
  std::string path;
  std::atomic<int> error{0};  // the first error number a part's writer met
  void failed(int number) {
    int none = 0;
    error.compare_exchange_strong(none, number);
  }
};

// One entry of the archive, as the reader has met it so far.
struct Entry {
  std::string name;
  EntryAttributes attributes;
  std::uint8_t mode = 0;
  std::int64_t bytes = 0;  // of the parts read so far
  std::shared_ptr<SharedOutput> file;
  bool damaged = false;
  bool finished = false;
};

// A segment read and checked on the caller's thread, decoded on one of the threads.
struct SegmentWork final : SegmentTask {
  std::uint32_t index = 0;
  std::int64_t offset = 0;
  std::uint64_t continuedAt = 0;
  std::vector<std::uint8_t> body;
  BodyLayout layout;
  std::vector<int> partEntry;  // the archive's entry of each part, -1 for none
  std::vector<std::shared_ptr<SharedOutput>> partFile;  // where each part goes, or none
  // What the entry a part begins reports, once the segment is done.
  std::vector<std::optional<Deferred>> partLine;
  int damage = 0;  // found on the caller's thread: the work is not run
  // Whether the entry begun last in the segments before may have bytes here.
  bool continuesOpen = false;
  std::int64_t unnamedFrom = -1;  // damaged: where the bytes whose files have no name begin
  bool started = false;
  bool decodeFailed = false;  // set by run()
  const std::atomic<bool>* cancel = nullptr;

  void run(LazyModel& model) override {
    bool compressed = false;
    std::int64_t bytes = 0;
    for (const BodyPart& part : layout.parts) {
      compressed |= part.mode == kCompressedMode;
      bytes += part.bytes;
    }
    if (compressed) {
      model.renew(bytes);
    }
    for (std::size_t i = 0; i < layout.parts.size() && !decodeFailed; ++i) {
      const BodyPart& part = layout.parts[i];
      SharedOutput* const file = partFile[i].get();
      std::optional<OffsetWriter> out;
      if (file != nullptr) out.emplace(*file->file->descriptor(), part.fileOffset);
      for (const BodyBlock& block : part.blocks) {
        if (cancel->load(std::memory_order_relaxed)) return;
        const std::uint8_t* const payload = body.data() + block.at;
        if (part.mode == kStoredMode) {
          if (out) out->write(payload, static_cast<std::size_t>(block.csize));
        } else if (!decodeSegmentBlock(payload, block.usize, block.csize, model.get(),
                                       out ? &*out : nullptr)) {
          decodeFailed = true;
          break;
        }
      }
      if (out) {
        out->flush();
        if (out->error() != 0) file->failed(out->error());
      }
    }
    body = {};
  }
};

class SegmentReader {
 public:
  SegmentReader(ByteReader& archive, std::int64_t archiveSize,
                std::span<const std::string> newNames, OutputFolder& folder, Session& session,
                int threads, const ModelSizes& sizes)
      : archive_(archive),
        session_(session),
        archiveSize_(archiveSize),
        newNames_(newNames),
        folder_(folder),
        threads_(threadsThatFit(threads, kCallerMemory), sizes) {}

  ~SegmentReader() {
    // Threads still at work (after a write error) stop at their next block.
    cancel_.store(true);
    for (const auto& work : pending_) {
      if (work->started) threads_.settle(*work);
    }
  }

  ExtractOutcome run() {
    for (;;) {
      while (!ended_ && static_cast<int>(pending_.size()) < threads_.width()) readNext();
      if (pending_.empty()) break;
      // Whether the front's last entry goes on shows in the next segment.
      if (!ended_ && pending_.size() == 1) readNext();
      finishFront();
    }
    if (stop_) reportStop(session_, *stop_, index_);
    if (stop_ || lost_) {
      whole_ = false;
      if (open_ >= 0) markDamaged(entries_[static_cast<std::size_t>(open_)]);
      // A segment out of order: nothing from it on can be named.
      if (stop_ && stop_->reason == TARN_DAMAGE_ORDER) reportUnnamed(index_, stop_->offset);
    }
    return {whole_, everyEntry_};
  }

 private:
  std::unique_ptr<SegmentWork> newWork(std::int64_t offset, std::uint64_t continuedAt) {
    auto work = std::make_unique<SegmentWork>();
    work->index = index_++;
    work->offset = offset;
    work->continuedAt = continuedAt;
    work->cancel = &cancel_;
    return work;
  }

  void readNext() {
    NextRecord next = readRecord(archive_, archiveSize_, index_);
    if (next.kind == NextRecord::Kind::end) {
      // The files' bytes add up only where every body was laid out.
      if (counted_ && next.end.fileBytes != fileBytes_) {
        next.kind = NextRecord::Kind::stop;
        next.reason = TARN_DAMAGE_END;
      } else {
        ended_ = true;
        return;
      }
    }
    if (next.kind == NextRecord::Kind::stop &&
        (next.reason == TARN_DAMAGE_HEADER || next.reason == TARN_DAMAGE_TOO_LONG)) {
      readUnsureSegment(next);
      return;
    }
    if (next.kind == NextRecord::Kind::stop) {
      ended_ = true;
      stop_ = next;
      return;
    }
    auto work = newWork(next.offset, next.header.continuedAt);
    work->body.resize(next.header.bodyLength);
    if (archive_.read(work->body.data(), work->body.size()) < work->body.size()) {
      ended_ = true;
      stop_ = NextRecord{};
      stop_->offset = archive_.position();
      stop_->reason = kCut;
      return;
    }
    const bool intact = crc32c(work->body.data(), work->body.size()) == next.header.bodyCrc;
    // The entry begun last goes on here where the header says so, and may where a checked body
    // begins with a block although the header says it does not: either way it ends only where
    // both agree that it does.
    work->continuesOpen =
        work->continuedAt > 0 || (intact && !work->body.empty() && work->body[0] == kBlockMarker);
    if (intact) {
      layOut(*work);
      work->damage = work->layout.fault;
    } else {
      work->damage = TARN_DAMAGE_BODY;
    }
    if (work->damage == 0) assignParts(*work);
    if (work->damage != 0) {
      const BodyNames found = walkBodyNames(work->body.data(), std::ssize(work->body));
      assignDamaged(*work, found, found.walked == std::ssize(work->body));
      work->body = {};
    } else {
      work->started = true;
      threads_.start(*work);
    }
    pending_.push_back(std::move(work));
  }

  // A segment whose header fails its check, or whose body would reach past the archive: if its
  // length still leads to a body that matches its body's check, only the header was hit.
  // Otherwise where the segment ends is not known: the bytes a body may take are walked for names,
  // and reading goes on only if the walk ends at a record that passes its check. Either way the
  // segment's entries, as far as its bytes name them, are damaged.
  void readUnsureSegment(const NextRecord& next) {
    const SegmentHeader raw = rawSegmentHeader(next.record);
    const bool headerIntact = next.reason != TARN_DAMAGE_HEADER;
    const std::int64_t bodyAt = archive_.position();
    const std::int64_t left = archiveSize_ >= 0 ? archiveSize_ - bodyAt : kMaxBodyLength;
    auto work = newWork(next.offset, raw.continuedAt);
    work->damage = next.reason;
    std::vector<std::uint8_t>& bytes = work->body;
    const auto readUpTo = [&](std::int64_t size) {
      const std::size_t had = bytes.size();
      bytes.resize(static_cast<std::size_t>(size));
      bytes.resize(had + archive_.read(bytes.data() + had, bytes.size() - had));
    };
    bool whole = false;
    if (raw.bodyLength > 0 && raw.bodyLength <= static_cast<std::uint64_t>(kMaxBodyLength) &&
        static_cast<std::int64_t>(raw.bodyLength) <= left) {
      readUpTo(static_cast<std::int64_t>(raw.bodyLength));
      whole = bytes.size() == raw.bodyLength && crc32c(bytes.data(), bytes.size()) == raw.bodyCrc;
    }
    bool found = whole;
    BodyNames names;
    if (whole) {
      names = walkBodyNames(bytes.data(), std::ssize(bytes));
    } else {
      readUpTo(std::min(left, kMaxBodyLength));
      names = walkBodyNames(bytes.data(), std::ssize(bytes));
      Record record{};
      if (names.walked + kRecordSize <= std::ssize(bytes)) {
        std::copy_n(bytes.begin() + names.walked, kRecordSize, record.begin());
        found = (decodeSegmentHeader(record) || decodeEndRecord(record)) && archive_.seekable() &&
                archive_.seek(bodyAt + names.walked);
      }
    }
    // A header that passes its check says whether the entry begun last goes on here; unchecked
    // bytes tell it only where the walk found the next record.
    work->continuesOpen =
        headerIntact ? raw.continuedAt > 0 : !found || bytes.empty() || bytes[0] == kBlockMarker;
    assignDamaged(*work, names, found);
    work->body = {};
    pending_.push_back(std::move(work));
    if (!found) {
      ended_ = true;
      lost_ = true;
    }
  }

  // A segment found damaged before it is decoded: the entry it may continue, then every name its
  // bytes still show, are damaged, and so is what lies past where the walk for names stopped
  // short (`walkedAll` false). What the next segment continues is not known.
  void assignDamaged(SegmentWork& work, const BodyNames& found, bool walkedAll) {
    counted_ = false;
    if (work.continuesOpen && open_ >= 0) work.partEntry.push_back(open_);
    for (const std::string& name : found.names) {
      entries_.emplace_back().name = name;
      work.partEntry.push_back(static_cast<int>(entries_.size()) - 1);
    }
    if (!walkedAll) work.unnamedFrom = work.offset + kRecordSize + found.walked;
    open_ = -1;
    openUnknown_ = true;
  }

  void layOut(SegmentWork& work) {
    ByteReader body(memorySource(work.body.data(), work.body.size()));
    work.layout =
        readBodyLayout(body, static_cast<std::int64_t>(work.body.size()), work.continuedAt);
  }

  // Ties each part of `work`, a segment that passed its checks, to the archive's entries, creates
  // the files of those that begin in it, and notes what it prints; a continuation of an entry that
  // is not the one begun last, or not from its bytes so far, damages the segment. After a damaged
  // segment the continued entry is not known: it is one of the damaged, and its part here is
  // decoded for the model alone.
  void assignParts(SegmentWork& work) {
    const BodyLayout& layout = work.layout;
    const bool continues = work.continuedAt > 0 && !openUnknown_;
    if (continues) {
      const Entry* const continued =
          open_ >= 0 ? &entries_[static_cast<std::size_t>(open_)] : nullptr;
      if (continued == nullptr || continued->bytes != static_cast<std::int64_t>(work.continuedAt) ||
          (!layout.parts.empty() && layout.parts.front().mode != continued->mode)) {
        work.damage = TARN_DAMAGE_LAYOUT;
        return;
      }
    }
    const int firstNew = static_cast<int>(entries_.size());
    for (const BodyEntry& entry : layout.entries) {
      Entry& e = entries_.emplace_back();
      e.name = entry.name;
      e.attributes = entry.attributes;
    }
    for (const BodyPart& part : layout.parts) {
      const int entry = part.entry < 0 ? (continues ? open_ : -1) : firstNew + part.entry;
      work.partEntry.push_back(entry);
      work.partFile.emplace_back();
      work.partLine.emplace_back();
      if (entry < 0) continue;
      Entry& e = entries_[static_cast<std::size_t>(entry)];
      e.mode = part.mode;
      e.bytes += part.bytes;
      fileBytes_ += static_cast<std::uint64_t>(part.bytes);
    }
    if (!work.partEntry.empty() && work.partEntry.back() >= 0) {
      open_ = work.partEntry.back();
      openUnknown_ = false;
    }
    for (std::size_t i = 0; i < work.partEntry.size(); ++i) {
      if (layout.parts[i].entry >= 0) {
        work.partLine[i] = begin(entries_[static_cast<std::size_t>(work.partEntry[i])]);
      }
    }
    for (std::size_t i = 0; i < work.partEntry.size(); ++i) {
      if (work.partEntry[i] < 0) continue;
      const Entry& e = entries_[static_cast<std::size_t>(work.partEntry[i])];
      if (!e.damaged) work.partFile[i] = e.file;
    }
  }

  // An entry begins: its file is created, or the reason why not given, as the extract command
  // of format 1 does. Returns what it reports.
  Deferred begin(Entry& entry) {
    Deferred line;
    line.name = entry.name;
    const auto report = [&](int type, const std::string& path, int reason = 0, int error = 0) {
      line.event.type = type;
      line.path = path;
      line.event.reason = reason;
      line.event.system_error = error;
      return line;
    };
    if (!folder_.writes()) return report(TARN_EVENT_TESTED, "");
    const bool renamed = nextName_ < newNames_.size();
    const std::optional<std::string> path =
        renamed ? std::optional<std::string>(newNames_[nextName_++]) : safeOutputPath(entry.name);
    if (!path) {
      everyEntry_ = false;
      return report(TARN_EVENT_NOT_EXTRACTED, "", TARN_REASON_UNSAFE_NAME);
    }
    // A name this run has given already is taken, as format 1 finds it taken by then: here the
    // file before it may not be named yet.
    if (claimed_.count(platform::foldedName(*path)) != 0) return report(TARN_EVENT_KEPT, *path);
    CreatedOutput created = folder_.create(*path, renamed);
    switch (created.status) {
      case CreatedOutput::Status::exists:
        return report(TARN_EVENT_KEPT, *path);
      case CreatedOutput::Status::failed:
        everyEntry_ = false;
        return report(TARN_EVENT_NOT_EXTRACTED, *path, TARN_REASON_CANNOT_CREATE, created.error);
      case CreatedOutput::Status::link:
        everyEntry_ = false;
        return report(TARN_EVENT_NOT_EXTRACTED, *path, TARN_REASON_LINK_ON_PATH);
      case CreatedOutput::Status::created:
        break;
    }
    claimed_.insert(platform::foldedName(*path));
    entry.file = std::make_shared<SharedOutput>();
    entry.file->file = std::move(created.file);
    entry.file->path = *path;
    line.event.renamed = renamed || *path != entry.name;
    return report(TARN_EVENT_ENTRY, *path);
  }

  void finishFront() {
    SegmentWork& work = *pending_.front();
    if (work.started) threads_.waitFor(work);
    if (work.outOfMemory()) throw std::bad_alloc();
    if (work.damage == 0 && work.decodeFailed) work.damage = TARN_DAMAGE_DECODE;
    // Whether its last entry may go on in the next segment: then it is finished there, or
    // damaged.
    const bool goesOn =
        pending_.size() > 1 ? pending_[1]->continuesOpen : stop_.has_value() || lost_;
    if (work.damage != 0) {
      whole_ = false;
      reportDamagedSegment(session_, work.index, work.offset, work.damage);
      for (const int entry : work.partEntry) {
        if (entry >= 0) markDamaged(entries_[static_cast<std::size_t>(entry)]);
      }
      if (work.unnamedFrom >= 0) reportUnnamed(work.index, work.unnamedFrom);
    } else {
      // Each entry's line, and each entry that ends here finished before the next line, where
      // format 1 meets a write error.
      for (std::size_t i = 0; i < work.partEntry.size(); ++i) {
        if (work.partLine[i]) work.partLine[i]->report(session_);
        if (work.partEntry[i] < 0 || (goesOn && i + 1 == work.partEntry.size())) continue;
        finish(entries_[static_cast<std::size_t>(work.partEntry[i])]);
      }
    }
    pending_.pop_front();
  }

  // Damaged files whose names cannot be known: those of segment `index` from `offset` on.
  void reportUnnamed(std::int64_t index, std::int64_t offset) {
    tarn_event event{};
    event.type = TARN_EVENT_DAMAGED_UNNAMED;
    event.bytes_in = index;
    event.bytes_out = offset;
    session_.report(event);
  }

  void markDamaged(Entry& entry) {
    if (entry.damaged || entry.finished) return;
    entry.damaged = true;
    entry.file.reset();  // never named, so gone with the last of its descriptors
    tarn_event event{};
    event.type = TARN_EVENT_DAMAGED_ENTRY;
    event.name = entry.name.c_str();
    session_.report(event);
  }

  // The entry's file is complete: its permission bits (as tar restores them: less the umask,
  // unless the run is root's) and time, then its name.
  void finish(Entry& entry) {
    if (entry.damaged || entry.finished) return;
    entry.finished = true;
    if (!entry.file) return;
    SharedOutput& output = *entry.file;
    if (output.error != 0) throw Failure{TARN_E_WRITE, output.error, output.path};
    const EntryAttributes& a = entry.attributes;
    int error =
        attributes_.apply(*output.file->descriptor(), a.permissions, a.seconds, a.nanoseconds);
    const PendingFile::Named named =
        error == 0 ? output.file->finish(error) : PendingFile::Named::failed;
    Deferred line;
    line.name = entry.name;
    line.path = output.path;
    if (named == PendingFile::Named::taken) {
      line.event.type = TARN_EVENT_KEPT;
      line.report(session_);
    } else if (named == PendingFile::Named::failed) {
      line.event.type = TARN_EVENT_NOT_EXTRACTED;
      line.event.reason = TARN_REASON_CANNOT_CREATE;
      line.event.system_error = error;
      line.report(session_);
      everyEntry_ = false;
    }
    entry.file.reset();
  }

  ByteReader& archive_;
  Session& session_;
  std::int64_t archiveSize_;
  std::span<const std::string> newNames_;
  std::size_t nextName_ = 0;
  OutputFolder& folder_;
  // Read before any thread may make a file.
  platform::AttributeSetter attributes_;
  // The paths given to this run's files, as the system compares them.
  std::set<std::string> claimed_;
  bool everyEntry_ = true;
  SegmentThreads threads_;
  std::atomic<bool> cancel_{false};
  std::vector<Entry> entries_;
  int open_ = -1;             // the entry begun last, which the next segment may continue
  bool openUnknown_ = false;  // after a damaged segment: what the next one continues
  std::deque<std::unique_ptr<SegmentWork>> pending_;
  std::uint32_t index_ = 0;
  std::uint64_t fileBytes_ = 0;
  bool counted_ = true;  // whether fileBytes_ counts every segment: none was damaged when read
  bool ended_ = false;
  std::optional<NextRecord> stop_;
  bool lost_ = false;  // reading stopped where the rest of the archive cannot be found
  bool whole_ = true;
};

}  // namespace

Listing walkSegments(ByteReader& archive, std::int64_t archiveSize,
                     const std::function<void(const ListedEntry&)>& onEntry,
                     std::vector<SegmentPlace>* places) {
  Listing listing;
  ListedEntry entry{"", 0, 0, 0};
  bool any = false;
  const auto flush = [&] {
    if (any) onEntry(entry);
    listing.dataSize += entry.dataSize;
    entry.dataSize = 0;
  };
  std::uint64_t fileBytes = 0;
  for (std::uint32_t index = 0;; ++index) {
    NextRecord next = readRecord(archive, archiveSize, index);
    if (next.kind == NextRecord::Kind::end && next.end.fileBytes != fileBytes) {
      next.kind = NextRecord::Kind::stop;
      next.reason = TARN_DAMAGE_END;
    }
    if (next.kind == NextRecord::Kind::stop) {
      flush();
      throw stopFailure(next, index);
    }
    if (next.kind == NextRecord::Kind::end) break;
    if (places != nullptr) {
      places->push_back({archive.position(), next.header.bodyLength, next.header.bodyCrc,
                         next.header.continuedAt});
    }
    const BodyLayout layout = readBodyLayout(
        archive, static_cast<std::int64_t>(next.header.bodyLength), next.header.continuedAt);
    if (layout.fault != 0 || (next.header.continuedAt > 0 && !any)) {
      flush();
      next.reason = TARN_DAMAGE_LAYOUT;
      throw stopFailure(next, index);
    }
    for (std::size_t i = 0; i < layout.parts.size(); ++i) {
      const BodyPart& part = layout.parts[i];
      fileBytes += static_cast<std::uint64_t>(part.bytes);
      if (part.entry >= 0) {
        flush();
        const BodyEntry& begun = layout.entries[static_cast<std::size_t>(part.entry)];
        entry = {begun.name, 0, static_cast<double>(begun.archiveBytes), 0};
        any = true;
      } else {
        entry.archiveSize += static_cast<double>(layout.continuationArchiveBytes);
      }
      entry.dataSize += static_cast<double>(part.bytes);
      entry.mode = part.mode;
      if (places != nullptr) entry.parts.push_back({index, static_cast<std::uint32_t>(i)});
    }
  }
  flush();
  listing.archiveSize = static_cast<double>(archive.position());
  return listing;
}

ExtractOutcome readSegments(ByteReader& archive, std::int64_t archiveSize,
                            std::span<const std::string> newNames, OutputFolder& folder,
                            Session& session, int threads, const ModelSizes& sizes) {
  return SegmentReader(archive, archiveSize, newNames, folder, session, threads, sizes).run();
}

}  // namespace tarn
