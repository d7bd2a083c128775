#include "archive/format2/read_segments.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "archive/extract.h"
#include "archive/format2/segment_threads.h"
#include "archive/format2/segments.h"
#include "archive/list.h"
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
  // A damaged end record that still shows that the entries end where it stands: it passes its
  // check, its count of segments and its length those of the archive before it, but bytes follow
  // it or its count of file bytes is wrong; or it fails its check as the file's last 32 bytes,
  // where no segment fits (a segment takes more, with the end record after it), so that only
  // damage in place can have made it fail.
  bool endStands = false;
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
  const std::int64_t length = archive.position();
  // The first two bytes of an end record that fails its check, with room behind it for a body and
  // the end record, are more likely a segment header's with its tag hit than an end record hit
  // and bytes appended besides: it is read on as a header that fails its check, so that one byte
  // does not lose every segment after it. A stream of unknown length shows what follows only by
  // reading on.
  const bool endHit = isEndRecord(record) && !decodeEndRecord(record);
  const bool roomForSegment = archiveSize >= 0 && archiveSize - length > kRecordSize;
  if (isEndRecord(record) && !(endHit && roomForSegment)) {
    const std::optional<EndRecord> end = decodeEndRecord(record);
    const bool placed =
        end && end->segments == index && end->archiveLength == static_cast<std::uint64_t>(length);
    const bool last = archiveSize >= 0 ? length == archiveSize : archive.get() < 0;
    if (placed && last) {
      next.kind = NextRecord::Kind::end;
      next.end = *end;
    } else {
      next.reason = TARN_DAMAGE_END;
      next.endStands = placed || (!end && last);
    }
    return next;
  }
  const std::optional<SegmentHeader> header = decodeSegmentHeader(record);
  if (!header && length == archiveSize) {
    // The file's last 32 bytes: the end record's place, whatever its first two bytes say.
    next.reason = TARN_DAMAGE_END;
    next.endStands = true;
  } else if (!header) {
    next.reason = TARN_DAMAGE_HEADER;
  } else if (header->index != index) {
    next.reason = TARN_DAMAGE_ORDER;
  } else if (header->bodyLength == 0 ||
             header->bodyLength > static_cast<std::uint64_t>(kMaxBodyLength)) {
    // A header that passes its check, for a body that no segment can have.
    next.reason = TARN_DAMAGE_LAYOUT;
  } else if (archiveSize >= 0 &&
             static_cast<std::int64_t>(header->bodyLength) > archiveSize - length) {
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

// The Failure of a stop, for the listing, which ends there. A body that reaches past the end of
// the file, behind a header that passes its check, is a cut too.
Failure stopFailure(const NextRecord& stop, std::uint32_t index) {
  const bool cut = stop.reason == kCut || stop.reason == TARN_DAMAGE_TOO_LONG;
  Failure failure{cut ? TARN_E_TRUNCATED : TARN_E_CORRUPT, 0, {}, stop.offset};
  if (stop.reason == kCut) return failure;
  failure.damage = stop.reason;
  if (stop.reason != TARN_DAMAGE_END) failure.segment = index;
  return failure;
}

// One entry of the archive, as the reader has met it so far.
struct Entry {
  std::string name;
  EntryAttributes attributes;
  std::uint8_t mode = 0;
  std::int64_t bytes = 0;  // of the parts read so far
  bool writing = false;    // its file is the one open, while its bytes are written
  bool damaged = false;
  bool finished = false;
};

// A segment read and checked on the caller's thread, decoded on one of the threads.
struct SegmentWork final : SegmentTask {
  // Where a thread puts the bytes of its compressed parts: nowhere (the test command); in memory,
  // for the caller's thread to write at the segment's turn; or, where they are more than a reader
  // keeps in memory, nowhere, for the caller's thread to decode them again at the segment's turn,
  // straight into its files.
  enum class Output { none, memory, again };

  std::uint32_t index = 0;
  std::int64_t offset = 0;
  std::int64_t end = 0;  // where the next record begins, as far as it is known
  std::uint64_t continuedAt = 0;
  std::vector<std::uint8_t> body;
  BodyLayout layout;
  std::vector<int> partEntry;  // the archive's entry of each part, -1 for none
  int damage = 0;              // found on the caller's thread: the work is not run
  // Whether the segment soundly says that the entry begun last in the segments before has ended;
  // if not, that entry goes on here, or may.
  bool endsPrevious = false;
  std::int64_t unnamedFrom = -1;  // damaged: where the bytes whose files have no name begin
  Output output = Output::none;
  bool keepBody = false;                // whether the caller's thread reads the body at the turn
  std::vector<std::int64_t> decodedAt;  // each compressed part's place in `decoded`
  std::int64_t decodedBytes = 0;        // the compressed parts' bytes
  std::int64_t bytes = 0;               // every part's bytes
  bool started = false;
  // Set by run().
  std::vector<std::uint8_t> decoded;  // memory: the compressed parts' bytes, back to back
  bool decodeFailed = false;
  std::int64_t counted = 0;  // what it added to `done`
  // The caller's, which it reads or adds to from any thread.
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<std::int64_t>* done = nullptr;
  // Where the work runs on the caller's thread (no threads), the progress is polled as it goes.
  Session* session = nullptr;
  std::thread::id caller;

  void run(LazyModel& model) override {
    model.renew(bytes);
    if (output == Output::memory) decoded.resize(static_cast<std::size_t>(decodedBytes));
    const bool onCaller = std::this_thread::get_id() == caller;
    for (std::size_t i = 0; i < layout.parts.size(); ++i) {
      const BodyPart& part = layout.parts[i];
      if (part.mode != kCompressedMode) continue;
      std::uint8_t* out = output == Output::memory ? decoded.data() + decodedAt[i] : nullptr;
      for (const BodyBlock& block : part.blocks) {
        if (cancel->load(std::memory_order_relaxed)) return;
        if (!decodeSegmentBlock(body.data() + block.at, block.usize, block.csize, model.get(),
                                out)) {
          decodeFailed = true;
          return;
        }
        if (out != nullptr) out += block.usize;
        counted += kBlockHeaderSize + block.csize;
        done->fetch_add(kBlockHeaderSize + block.csize, std::memory_order_relaxed);
        if (onCaller) session->poll();
      }
    }
    if (!keepBody) body = std::vector<std::uint8_t>();
  }
};

// A thread's model lent to the caller's thread, which decodes a segment again at its turn: the
// thread waits meanwhile, so that the run holds no more models than it has threads. Where tasks
// run on the caller's thread (no threads), it lends the caller's own, which no task uses until the
// next one is started.
class ModelLoan final : public SegmentTask {
 public:
  void run(LazyModel& model) override {
    std::unique_lock lock(lock_);
    model_ = &model;
    changed_.notify_all();
    if (std::this_thread::get_id() != caller_) changed_.wait(lock, [&] { return returned_; });
  }
  // Waits for the model, calling `meanwhile` now and then.
  LazyModel& take(const std::function<void()>& meanwhile) {
    std::unique_lock lock(lock_);
    while (
        !changed_.wait_for(lock, SegmentThreads::kPollEvery, [&] { return model_ != nullptr; })) {
      lock.unlock();
      meanwhile();
      lock.lock();
    }
    return *model_;
  }
  void giveBack() {
    const std::lock_guard lock(lock_);
    returned_ = true;
    changed_.notify_all();
  }

 private:
  const std::thread::id caller_ = std::this_thread::get_id();
  std::mutex lock_;
  std::condition_variable changed_;
  LazyModel* model_ = nullptr;
  bool returned_ = false;
};

// The loan for one segment's turn, given back and its thread let go however the turn ends.
class BorrowedModel {
 public:
  explicit BorrowedModel(SegmentThreads& threads) : threads_(threads) { threads_.start(loan_); }
  ~BorrowedModel() {
    loan_.giveBack();
    threads_.settle(loan_);
  }
  BorrowedModel(const BorrowedModel&) = delete;
  BorrowedModel& operator=(const BorrowedModel&) = delete;
  LazyModel& take(const std::function<void()>& meanwhile) { return loan_.take(meanwhile); }

 private:
  SegmentThreads& threads_;
  ModelLoan loan_;
};

class SegmentReader {
 public:
  SegmentReader(ByteReader& archive, std::int64_t archiveSize,
                std::span<const std::string> newNames, OutputFolder& folder, Session& session,
                int threads, const SegmentLimits& limits)
      : archive_(archive),
        session_(session),
        archiveSize_(archiveSize),
        folder_(folder),
        limits_(limits),
        files_(folder, session, newNames, true),
        threads_(threadsThatFit(threads, kCallerMemory), limits.sizes),
        done_(archive.position()) {
    // The archive's bytes done with stand for those read, which run ahead of them.
    session_.trackCoded(&done_);
  }

  ~SegmentReader() {
    // Threads still at work (after a write error) stop at their next block.
    cancel_.store(true);
    for (const auto& work : pending_) {
      if (work->started) threads_.settle(*work);
    }
    session_.trackCoded(nullptr);
  }

  ExtractOutcome run() {
    for (;;) {
      while (!ended_ && static_cast<int>(pending_.size()) < threads_.width()) readNext();
      if (pending_.empty()) break;
      // Whether the front's last entry goes on shows in the next segment.
      if (!ended_ && pending_.size() == 1) readNext();
      finishFront();
    }
    // The files' bytes add up only where every segment was laid out and decoded: a count that
    // differs then is the end record's damage.
    if (end_ && counted_ && end_->end.fileBytes != fileBytes_) {
      stop_ = end_;
      stop_->kind = NextRecord::Kind::stop;
      stop_->reason = TARN_DAMAGE_END;
      stop_->endStands = true;
    }
    if (stop_) reportStop(session_, *stop_, index_);
    if (stop_ || lost_) {
      whole_ = false;
      if (open_ >= 0) markDamaged(entries_[static_cast<std::size_t>(open_)]);
      // A segment out of order: nothing from it on can be named.
      if (stop_ && stop_->reason == TARN_DAMAGE_ORDER) reportUnnamed(index_, stop_->offset);
    }
    return {whole_, files_.everyEntry()};
  }

 private:
  std::unique_ptr<SegmentWork> newWork(std::int64_t offset, std::uint64_t continuedAt) {
    auto work = std::make_unique<SegmentWork>();
    work->index = index_++;
    work->offset = offset;
    work->continuedAt = continuedAt;
    work->cancel = &cancel_;
    work->done = &done_;
    work->session = &session_;
    work->caller = caller_;
    return work;
  }

  void readNext() {
    NextRecord next = readRecord(archive_, archiveSize_, index_);
    if (next.kind == NextRecord::Kind::end) {
      // Its count of the files' bytes is compared once every segment is decoded (run()).
      ended_ = true;
      endStands_ = true;
      end_ = next;
      return;
    }
    if (next.kind == NextRecord::Kind::stop &&
        (next.reason == TARN_DAMAGE_HEADER || next.reason == TARN_DAMAGE_TOO_LONG ||
         next.reason == TARN_DAMAGE_LAYOUT)) {
      readUnsureSegment(next);
      return;
    }
    if (next.kind == NextRecord::Kind::stop) {
      ended_ = true;
      endStands_ = next.endStands;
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
    work->end = archive_.position();
    const bool intact = crc32c(work->body.data(), work->body.size()) == next.header.bodyCrc;
    // The entry begun last goes on here where the header says so, and may where a checked body
    // begins with a block although the header says it does not: it has ended only where both
    // agree that it has, or where the body fails its check and the checked header says so alone.
    work->endsPrevious = work->continuedAt == 0 && !(intact && work->body[0] == kBlockMarker);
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
      work->body = std::vector<std::uint8_t>();
    } else {
      startDecoding(*work);
    }
    pending_.push_back(std::move(work));
  }

  // A segment whose header fails its check, says that its body reaches past the archive, or
  // gives it a length that no body has: if that length still leads to a body that matches its
  // body's check, only the header was hit. Otherwise where the segment ends is not known: the
  // bytes a body may take are walked for names, and reading goes on only if the walk ends at a
  // record that passes its check. Either way the segment's entries, as far as its bytes name them,
  // are damaged.
  void readUnsureSegment(const NextRecord& next) {
    const SegmentHeader raw = rawSegmentHeader(next.record);
    // A header that passes its check, whose body reaches past the end of the file: the archive is
    // cut, and the header stands as it was written.
    const bool trusted = next.reason == TARN_DAMAGE_TOO_LONG;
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
    work->end = archive_.position();
    // A header that stands says whether the entry begun last goes on here; one that does not, only
    // through a body that matches its check: a walk that ends at a good record says where the next
    // segment is, not that the bytes it began on are those written.
    work->endsPrevious = trusted ? raw.continuedAt == 0 : whole && bytes[0] != kBlockMarker;
    assignDamaged(*work, names, found);
    work->body = std::vector<std::uint8_t>();
    pending_.push_back(std::move(work));
    if (!found) {
      ended_ = true;
      lost_ = true;
    }
  }

  // A segment found damaged before it is decoded: the entry it may continue, then every name its
  // bytes still show, are damaged, and so are the entries whose names they no longer show: from
  // the first whose name a damaged block swallowed, or else from where the walk for names stopped
  // short (`walkedAll` false). What the next segment continues is not known.
  void assignDamaged(SegmentWork& work, const BodyNames& found, bool walkedAll) {
    counted_ = false;
    if (!work.endsPrevious && open_ >= 0) work.partEntry.push_back(open_);
    for (const std::string& name : found.names) {
      entries_.emplace_back().name = name;
      work.partEntry.push_back(static_cast<int>(entries_.size()) - 1);
    }
    const std::int64_t unnamed = found.nameless >= 0 ? found.nameless
                                 : walkedAll         ? -1
                                                     : found.walked;
    if (unnamed >= 0) work.unnamedFrom = work.offset + kRecordSize + unnamed;
    open_ = -1;
    openUnknown_ = true;
  }

  void layOut(SegmentWork& work) {
    ByteReader body(memorySource(work.body.data(), work.body.size()));
    work.layout =
        readBodyLayout(body, static_cast<std::int64_t>(work.body.size()), work.continuedAt);
  }

  // Ties each part of `work`, a segment that passed its checks, to the archive's entries; a
  // continuation of an entry that is not the one begun last, or not from its bytes so far, damages
  // the segment. After a damaged segment the continued entry is not known: it is one of the
  // damaged, and its part here is decoded for the model alone.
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
  }

  // Has a thread decode the compressed parts of `work`, a segment that passed its checks: into
  // memory where they are extracted and fit there.
  void startDecoding(SegmentWork& work) {
    bool stored = false;
    bool compressed = false;
    work.decodedAt.assign(work.layout.parts.size(), 0);
    for (std::size_t i = 0; i < work.layout.parts.size(); ++i) {
      const BodyPart& part = work.layout.parts[i];
      work.bytes += part.bytes;
      if (part.mode == kCompressedMode) {
        compressed = true;
        work.decodedAt[i] = work.decodedBytes;
        work.decodedBytes += part.bytes;
      } else {
        stored = true;
      }
    }
    using Output = SegmentWork::Output;
    work.output = !folder_.writes()                                   ? Output::none
                  : work.decodedBytes <= limits_.decodedBytesInMemory ? Output::memory
                                                                      : Output::again;
    work.keepBody = work.output == Output::again || (work.output == Output::memory && stored);
    if (compressed) {
      work.started = true;
      threads_.start(work);
    } else if (!work.keepBody) {
      work.body = std::vector<std::uint8_t>();
    }
  }

  void finishFront() {
    SegmentWork& work = *pending_.front();
    // The progress line, and a cancel, while the threads decode.
    if (work.started) {
      while (!threads_.waitFor(work, SegmentThreads::kPollEvery)) session_.poll();
    }
    if (work.outOfMemory()) throw std::bad_alloc();
    if (work.damage == 0 && work.decodeFailed) {
      work.damage = TARN_DAMAGE_DECODE;
      counted_ = false;
    }
    if (work.damage != 0) {
      whole_ = false;
      reportDamagedSegment(session_, work.index, work.offset, work.damage);
      for (const int entry : work.partEntry) {
        if (entry >= 0) markDamaged(entries_[static_cast<std::size_t>(entry)]);
      }
      if (work.unnamedFrom >= 0) reportUnnamed(work.index, work.unnamedFrom);
    } else {
      writeSegment(work);
    }
    done_.fetch_add(work.end - work.offset - work.counted, std::memory_order_relaxed);
    pending_.pop_front();
  }

  // The entries of `work`, a segment that passed every check, in order, as format 1 extracts them:
  // each file created, reported, written and, where it ends here, finished before the next one
  // begins, so that no more than one file is open at a time, whatever the segment holds. A file
  // that goes on in the next segment stays open until that one's turn.
  void writeSegment(SegmentWork& work) {
    // Whether the last file goes on in the next segment, or may: then it is finished there, or
    // damaged.
    const bool lastGoesOn = pending_.size() > 1 ? !pending_[1]->endsPrevious : !endStands_;
    std::optional<BorrowedModel> loan;
    LazyModel* model = nullptr;
    if (work.output == SegmentWork::Output::again) {
      model = &loan.emplace(threads_).take([this] { session_.poll(); });
      model->renew(work.bytes);
    }
    for (std::size_t i = 0; i < work.partEntry.size(); ++i) {
      const int index = work.partEntry[i];
      Entry* const entry = index >= 0 ? &entries_[static_cast<std::size_t>(index)] : nullptr;
      if (work.layout.parts[i].entry >= 0) begin(*entry);
      ByteWriter* const out = entry != nullptr && entry->writing ? files_.writer() : nullptr;
      writePart(work, i, out, model);
      if (entry != nullptr && !(lastGoesOn && i + 1 == work.partEntry.size())) finish(*entry);
    }
  }

  // The bytes of part `i` of `work` to `out` (none: the entry has no file), from the body, from
  // memory, or decoded again with `model`, which every compressed part then passes through.
  void writePart(const SegmentWork& work, std::size_t i, ByteWriter* out, LazyModel* model) {
    constexpr std::size_t kPiece = 1 << 16;
    const auto put = [&](const std::uint8_t* bytes, std::size_t count) {
      for (std::size_t n; count > 0; bytes += n, count -= n) {
        n = std::min(count, kPiece);
        if (out != nullptr) out->write(bytes, n);
        session_.countProgress(static_cast<std::int32_t>(n));
      }
    };
    const BodyPart& part = work.layout.parts[i];
    if (part.mode == kStoredMode) {
      if (out == nullptr) return;
      for (const BodyBlock& block : part.blocks) {
        put(work.body.data() + block.at, static_cast<std::size_t>(block.csize));
      }
    } else if (work.output == SegmentWork::Output::memory) {
      if (out == nullptr) return;
      put(work.decoded.data() + work.decodedAt[i], static_cast<std::size_t>(part.bytes));
    } else if (model != nullptr) {
      std::vector<std::uint8_t> piece(kPiece);
      for (const BodyBlock& block : part.blocks) {
        SegmentBlockDecoder decoder(work.body.data() + block.at, block.usize, block.csize);
        bool sound = true;
        while (decoder.remaining() > 0 && sound) {
          const std::int32_t n = decoder.decode(piece.data(), kPiece, model->get(), sound);
          put(piece.data(), static_cast<std::size_t>(n));
        }
        // Its thread decoded the same bytes with a model in the same state before.
        if (!sound) {
          throw Failure{TARN_E_INTERNAL, 0, {}, -1, 0, 0, 0, "a segment decoded differently twice"};
        }
      }
    }
  }

  // An entry begins: its file is created, or the reason why not given, and reported, as the
  // extract command of format 1 does. A name that an earlier entry's file has taken is there
  // already: that file is named, or dropped, before any entry after it begins.
  void begin(Entry& entry) { entry.writing = files_.begin(entry.name); }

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
    if (entry.writing) files_.drop();
    entry.writing = false;
    tarn_event event{};
    event.type = TARN_EVENT_DAMAGED_ENTRY;
    event.name = entry.name.c_str();
    session_.report(event);
  }

  // The entry's file is complete: its attributes, then its name.
  void finish(Entry& entry) {
    if (entry.damaged || entry.finished) return;
    entry.finished = true;
    if (entry.writing) files_.finish(&entry.attributes);
    entry.writing = false;
  }

  ByteReader& archive_;
  Session& session_;
  std::int64_t archiveSize_;
  OutputFolder& folder_;
  SegmentLimits limits_;
  EntryFiles files_;
  const std::thread::id caller_ = std::this_thread::get_id();
  SegmentThreads threads_;
  std::atomic<bool> cancel_{false};
  // The archive's bytes done with: the segments' before the front, and the blocks that the
  // threads have decoded since; the progress line's share of the archive.
  std::atomic<std::int64_t> done_;
  std::vector<Entry> entries_;
  int open_ = -1;             // the entry begun last, which the next segment may continue
  bool openUnknown_ = false;  // after a damaged segment: what the next one continues
  std::deque<std::unique_ptr<SegmentWork>> pending_;
  std::uint32_t index_ = 0;
  std::uint64_t fileBytes_ = 0;
  bool counted_ = true;            // whether fileBytes_ counts every segment: none was damaged
  std::optional<NextRecord> end_;  // the end record that reading ended at, its count unchecked
  bool ended_ = false;
  bool endStands_ = false;  // reading ended at an end record that stands (NextRecord::endStands)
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
    // A continuation goes on with the entry begun last, from its bytes so far, in its mode.
    const bool continues = next.header.continuedAt > 0;
    if (layout.fault != 0 || (continues && !any) ||
        (continues && (static_cast<double>(next.header.continuedAt) != entry.dataSize ||
                       layout.parts.front().mode != entry.mode))) {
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
        entry.attributes = begun.attributes;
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
                            Session& session, int threads, const SegmentLimits& limits) {
  return SegmentReader(archive, archiveSize, newNames, folder, session, threads, limits).run();
}

}  // namespace tarn
