#include "archive/format3/add_format3.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "archive/add.h"
#include "archive/added_files.h"
#include "archive/format2/add_segments.h"
#include "archive/format2/segment_threads.h"
#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/memory_limit.h"
#include "model/predictor_pipeline.h"

namespace tarn {

namespace {

struct PlannedEntry {
  std::string name;
  std::uint8_t mode = 0;
  EntryAttributes attributes;
  FileIdentity identity;
  bool changed = false;
};

// A stretch of a segment's bytes of one mode.
struct Stretch {
  std::size_t length;
  std::uint8_t mode;
};

// One segment of the stream, or the catalogue, coded on a thread with a fresh model.
struct StreamSegment final : SegmentTask {
  void run(LazyModel& model) override {
    model.renew(static_cast<std::int64_t>(input.size()));
    BodyWriter body([](std::int32_t, std::int32_t) {});
    body.bytes().reserve(input.size() + input.size() / 64 + (1 << 16));
    bool compressed = false;
    for (const Stretch& stretch : stretches) compressed |= stretch.mode != kStoredMode;
    // The bytes taken for coding, counted for the run's progress. Coded on the caller's thread,
    // the run has nowhere else to show it or see a cancel meanwhile; a thread of its own never
    // touches the session.
    const bool onCaller = std::this_thread::get_id() == caller;
    const std::function<void(std::size_t)> onRead = [&](std::size_t n) {
      coded->fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      if (onCaller && session != nullptr) session->poll();
    };
    Compressor compressor(model, compressed ? width : 1);
    if (PredictorPipeline* const pipeline = compressor.pipeline()) {
      codeOnPipeline(body, compressor, *pipeline, onRead);
    } else {
      std::size_t at = 0;
      for (const Stretch& stretch : stretches) {
        if (stretch.mode == kStoredMode) {
          storeBytes(input.data() + at, stretch.length, body, *coded);
          if (onCaller && session != nullptr) session->poll();
        } else {
          MemoryInput part(input.data() + at, stretch.length, &onRead);
          compressFile(part, body, compressor);
        }
        at += stretch.length;
      }
    }
    streamBytes = input.size();
    input = std::vector<std::uint8_t>();  // frees it (`= {}` keeps its capacity)
    this->body = std::move(body.bytes());
  }

  // The compressed stretches through one run of `pipeline`, one stream as the serial path learns
  // them, each stretch's blocks closed where compressFile closes them, and the stored stretches
  // between them written in their turn: the same body.
  void codeOnPipeline(BodyWriter& body, Compressor& compressor, PredictorPipeline& pipeline,
                      const std::function<void(std::size_t)>& onRead) {
    // The compressed stretches' places, for the fill, which runs ahead of the coder.
    std::vector<std::pair<const std::uint8_t*, std::size_t>> parts;
    std::size_t at = 0;
    for (const Stretch& stretch : stretches) {
      if (stretch.mode != kStoredMode) parts.emplace_back(input.data() + at, stretch.length);
      at += stretch.length;
    }
    std::size_t codeStretch = 0;
    std::size_t codeAt = 0;
    std::size_t left = 0;  // of the compressed stretch being coded
    PipelinedBlocks<BodyWriter> blocks(body, compressor);
    // Writes the stored stretches up to the next compressed one, and begins it.
    const auto nextCompressed = [&] {
      for (; codeStretch < stretches.size(); ++codeStretch) {
        const Stretch& stretch = stretches[codeStretch];
        if (stretch.mode != kStoredMode) {
          blocks.beginFile();
          left = stretch.length;
          return;
        }
        storeBytes(input.data() + codeAt, stretch.length, body, *coded);
        codeAt += stretch.length;
      }
    };
    nextCompressed();
    codePartsOnPipeline(
        pipeline, blocks, parts, left,
        [&] {
          codeAt += stretches[codeStretch++].length;
          nextCompressed();
        },
        onRead);
  }

  std::uint64_t streamOffset = 0;
  std::vector<std::uint8_t> input;
  std::vector<Stretch> stretches;
  // The run's count of stream bytes coded, which the coding thread adds to as it goes (none for
  // the catalogue's), and the caller's session and thread, which polls it where it codes itself.
  std::atomic<std::int64_t> uncounted{0};
  std::atomic<std::int64_t>* coded = &uncounted;
  Session* session = nullptr;
  std::thread::id caller;
  int width = 1;  // the threads that code it
  bool started = false;
  // Once coded.
  std::size_t streamBytes = 0;
  std::vector<std::uint8_t> body;
};

class Format3Run {
 public:
  Format3Run(AddSource& source, ByteWriter& archive, Session& session, int threads,
             std::int64_t segmentBytes, const ModelSizes& sizes, std::int64_t planBudget)
      : source_(source),
        archive_(archive),
        session_(session),
        segmentBytes_(segmentBytes),
        cores_(threads),
        coders_(threadsThatFit(threads, kCallerMemory), sizes) {
    session_.trackCoded(&progress_, -1);
    // The plan leaves room for the caller and for one thread that codes the segments, so that a
    // plan that would take more goes on with less rather than leave the run no model.
    plan_.setBudget(planBudget >= 0 ? planBudget : memoryLeft(kCallerMemory + kThreadAddressSpace));
  }
  Format3Run(const Format3Run&) = delete;
  Format3Run& operator=(const Format3Run&) = delete;
  ~Format3Run() {
    session_.trackCoded(nullptr, -1);
    for (const auto& segment : pending_) {
      if (segment->started) coders_.settle(*segment);
    }
  }

  bool run() {
    plan();
    code();
    writeCatalogue();
    return !anyChanged_;
  }

 private:
  // The planning pass: every step in order, its messages and entries reported as met.
  void plan() {
    AddStep step;
    std::vector<std::uint8_t> buffer(1 << 20);
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    while (source_.next(step)) {
      if (step.kind == AddStep::Kind::message) {
        // A file of the library's adds that is no longer the one added is left out too.
        anyChanged_ |= step.reason == TARN_REASON_CHANGED;
        reportSkipped(session_, step.reason, step.name, step.error);
        continue;
      }
      ByteReader& input = *step.input;
      PlannedEntry& entry = entries_.emplace_back();
      entry.name = step.name;
      entry.mode = step.mode;
      entry.attributes = step.attributes ? *step.attributes : attributesOf(input, now);
      report(TARN_EVENT_ENTRY, &entry.name);
      plan_.beginFile(entry.name);
      // A file that cannot be read twice is kept in memory: a pipe named as an argument, or one
      // that tells no size (those of /proc), whose bytes may differ at each reading.
      const bool keep = !input.seekable() || input.fileSize() == 0;
      std::string bytes;
      std::string* const kept = keep ? &bytes : nullptr;
      std::int64_t read = 0;
      for (;;) {
        const std::size_t n = input.read(buffer.data(), buffer.size());
        if (n == 0) break;
        if (kept != nullptr) kept->append(reinterpret_cast<const char*>(buffer.data()), n);
        plan_.addBytes(buffer.data(), n);
        read += static_cast<std::int64_t>(n);
        progress_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
        session_.countProgress(static_cast<std::int32_t>(n));
      }
      if (input.failed()) failReading(entry.name, input.error());
      plan_.endFile();
      // The coding pass finds the file as this pass left it, or reports it changed.
      entry.identity = keep ? FileIdentity{} : identityOf(input);
      // An empty one is never read again: it has no chunk.
      if (!bytes.empty())
        kept_.emplace(static_cast<std::uint32_t>(entries_.size() - 1), std::move(bytes));
      report(TARN_EVENT_ENTRY_DONE);
      // One that changed while it was read is not the file the plan holds: left out at once.
      if (input.changedWhileRead() || (entry.identity.known && entry.identity.size != read)) {
        plan_.leaveOut(static_cast<std::uint32_t>(entries_.size() - 1));
        leaveOut(entry);
      }
      source_.release(entries_.size() - 1, std::move(input));
      step.input.reset();
    }
    // Every file is planned: the table of names has done its work, and its room is the layout's.
    plan_.dropIndex();
    plan_.layWindow();
  }

  // The coding pass: the stream's pieces read again and checked, cut into segments.
  void code() {
    // The progress counts the stream's bytes coded from here on, out of the stream's.
    progress_.store(0, std::memory_order_relaxed);
    session_.trackCoded(&progress_, plan_.streamBytes());
    session_.poll();
    // The last segment takes a tail of less than an eighth of a segment, which a fresh model of
    // its own would code at a cold start's cost.
    const std::int64_t total = plan_.streamBytes();
    const std::int64_t tail = total % segmentBytes_;
    if (total > segmentBytes_ && tail > 0 && tail < segmentBytes_ / 8) {
      longLast_ = static_cast<std::uint64_t>(total - tail - segmentBytes_);
    }
    for (const StreamPiece& piece : plan_.pieces()) {
      std::uint32_t chunk = piece.firstChunk;
      std::int64_t offset = piece.fileOffset;
      for (std::int64_t left = piece.length; left > 0; ++chunk) {
        const std::uint32_t c = plan_.chunksOf(piece.file)[chunk];
        takeChunk(c, piece.file, offset);
        offset += plan_.lengthOf(c);
        left -= plan_.lengthOf(c);
      }
      session_.poll();
    }
    closeSegment();
    while (!pending_.empty()) writeFront();
  }

  // Puts chunk `c` into the stream, read from `file` at `offset`, or where that file no longer
  // has it, from the next file of the plan's order that does.
  void takeChunk(std::uint32_t c, std::uint32_t file, std::int64_t offset) {
    const auto length = static_cast<std::size_t>(plan_.lengthOf(c));
    const std::uint8_t mode = entries_[file].mode;
    if (readChunk(c, file, offset)) return append(length, mode);
    if (holders_.empty()) listHolders();
    const auto [first, last] =
        std::equal_range(holders_.begin(), holders_.end(), Holder{c, 0, 0},
                         [](const Holder& a, const Holder& b) { return a.chunk < b.chunk; });
    for (auto h = first; h != last; ++h) {
      if (h->file != file && readChunk(c, h->file, h->offset)) return append(length, mode);
    }
    // No file holds it still: every file that held it is left out, and its place holds zeros.
    Segment& s = segment();
    s.input.resize(s.input.size() + length, 0);
    append(length, mode);
  }

  // Every chunk of every file, by chunk, each chunk's holders in the plan's order: made once a
  // file has changed, for the chunks the plan took from it.
  struct Holder {
    std::uint32_t chunk;
    std::uint32_t file;
    std::int64_t offset;
  };
  void listHolders() {
    for (const std::uint32_t f : plan_.order()) {
      std::int64_t at = 0;
      for (const std::uint32_t held : plan_.chunksOf(f)) {
        holders_.push_back({held, f, at});
        at += plan_.lengthOf(held);
      }
    }
    std::stable_sort(holders_.begin(), holders_.end(),
                     [](const Holder& a, const Holder& b) { return a.chunk < b.chunk; });
  }

  // Reads chunk `c` of `file` at `offset` onto the end of the segment being filled, and checks
  // it; false, with the file marked changed, if it is not the chunk of the plan.
  bool readChunk(std::uint32_t c, std::uint32_t file, std::int64_t offset) {
    PlannedEntry& entry = entries_[file];
    if (entry.changed) return false;
    const auto length = static_cast<std::size_t>(plan_.lengthOf(c));
    Segment& s = segment();
    const std::size_t had = s.input.size();
    s.input.resize(had + length);
    ByteReader* const input = opened(file);
    if (input != nullptr && input->seek(offset) &&
        input->read(s.input.data() + had, length) == length &&
        sha256(s.input.data() + had, length) == plan_.digestOf(c)) {
      return true;
    }
    s.input.resize(had);
    leaveOut(entry);
    return false;
  }

  // `entry` is not the file the plan read: reported, and left out of the catalogue.
  void leaveOut(PlannedEntry& entry) {
    entry.changed = true;
    anyChanged_ = true;
    tarn_event event{};
    event.type = TARN_EVENT_SKIPPED;
    event.name = entry.name.c_str();
    event.reason = TARN_REASON_CHANGED;
    session_.report(event);
  }

  // The file open again, from the few kept open, or none if it is not the file of the plan.
  ByteReader* opened(std::uint32_t file) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->first != file) continue;
      open_.splice(open_.begin(), open_, it);
      return &open_.front().second;
    }
    std::optional<ByteReader> input;
    if (const auto kept = kept_.find(file); kept != kept_.end()) {
      const std::string& bytes = kept->second;
      input.emplace(memorySource(bytes.data(), bytes.size()));
    } else if (std::optional<ByteReader> again = source_.reopen(file, entries_[file].name)) {
      input.emplace(std::move(*again));
    }
    if (!input) return nullptr;
    if (identityOf(*input) != entries_[file].identity) {
      source_.release(file, std::move(*input));
      return nullptr;
    }
    if (open_.size() == kOpenFiles) {
      if (kept_.count(open_.back().first) == 0) {
        source_.release(open_.back().first, std::move(open_.back().second));
      }
      open_.pop_back();
    }
    open_.emplace_front(file, std::move(*input));
    return &open_.front().second;
  }

  using Segment = StreamSegment;

  Segment& segment() {
    if (!filling_) {
      filling_ = std::make_unique<Segment>();
      filling_->streamOffset = streamAt_;
      filling_->coded = &progress_;
      filling_->session = &session_;
      filling_->caller = std::this_thread::get_id();
      filling_->input.reserve(static_cast<std::size_t>(segmentBytes_ + segmentBytes_ / 8) +
                              Plan::kCoarseBytes);
    }
    return *filling_;
  }

  // The chunk just read, `length` bytes of `mode`, is part of the stream; a segment is closed
  // once full, the bytes past its end going on in the next (in tests' small segments, a chunk may
  // fill several).
  void append(std::size_t length, std::uint8_t mode) {
    Segment* s = &segment();
    if (!s->stretches.empty() && s->stretches.back().mode == mode) {
      s->stretches.back().length += length;
    } else {
      s->stretches.push_back({length, mode});
    }
    streamAt_ += length;
    for (;;) {
      const auto full = static_cast<std::size_t>(
          s->streamOffset == longLast_ ? plan_.streamBytes() - static_cast<std::int64_t>(longLast_)
                                       : segmentBytes_);
      if (s->input.size() < full) break;
      const std::size_t over = s->input.size() - full;
      std::vector<std::uint8_t> rest(s->input.end() - static_cast<std::ptrdiff_t>(over),
                                     s->input.end());
      s->input.resize(full);
      s->stretches.back().length -= over;
      if (s->stretches.back().length == 0) s->stretches.pop_back();
      const std::uint64_t nextOffset = streamAt_ - over;
      closeSegment();
      if (over == 0) return;
      s = &segment();
      s->streamOffset = nextOffset;
      s->input = std::move(rest);
      s->stretches.push_back({over, mode});
    }
  }

  void closeSegment() {
    if (!filling_ || filling_->input.empty()) return;
    pending_.push_back(std::move(filling_));
    // Cores that no other segment takes run the segment's stages as a pipeline: an archive of
    // one segment, or of a few, is then not bound by one thread. The archive is the same.
    const std::int64_t segments = std::max<std::int64_t>(
        1, std::min<std::int64_t>(plan_.streamBytes() / segmentBytes_ + 1, cores_));
    pending_.back()->width = static_cast<int>(
        std::clamp<std::int64_t>(cores_ / segments, 1, PredictorPipeline::kMaxThreads));
    coders_.start(*pending_.back());
    pending_.back()->started = true;
    while (static_cast<int>(pending_.size()) >= coders_.width()) writeFront();
  }

  void writeFront() {
    Segment& s = *pending_.front();
    // Polled while it waits: the progress moves as the threads code, and a cancel is seen.
    while (!coders_.waitFor(s, kPollInterval)) session_.poll();
    if (s.outOfMemory()) throw std::bad_alloc();
    const Record header =
        encodeSegmentHeader({static_cast<std::uint32_t>(places_.size()), s.body.size(),
                             s.streamOffset, crc32c(s.body.data(), s.body.size())});
    archive_.write(header.data(), header.size());
    archive_.write(s.body.data(), s.body.size());
    places_.push_back({s.body.size(), s.streamBytes});
    pending_.pop_front();
    session_.poll();
  }

  // The catalogue of the files that did not change, in the order they were added, and the end.
  void writeCatalogue() {
    Catalogue catalogue;
    catalogue.segments = places_;
    for (std::uint32_t f = 0; f < entries_.size(); ++f) {
      const PlannedEntry& entry = entries_[f];
      if (entry.changed) continue;
      bool whole = true;  // no chunk of it lost with a file that changed
      for (const std::uint32_t c : plan_.chunksOf(f)) whole &= !lost(c);
      if (!whole) continue;
      const std::span<const StreamRun> runs = plan_.runs(f);
      catalogue.entries.push_back(
          {entry.name, entry.mode, entry.attributes, {runs.begin(), runs.end()}});
    }
    Segment task;
    task.input = encodeCatalogue(catalogue);
    task.stretches.push_back({task.input.size(), kCompressedMode});
    const std::size_t bytes = task.input.size();
    coders_.start(task);
    while (!coders_.waitFor(task, kPollInterval)) session_.poll();
    if (task.outOfMemory()) throw std::bad_alloc();
    const std::uint64_t offset = static_cast<std::uint64_t>(archive_.position());
    const Record header = encodeCatalogueHeader(
        {static_cast<std::uint32_t>(catalogue.entries.size()), task.body.size(), bytes,
         crc32c(task.body.data(), task.body.size())});
    archive_.write(header.data(), header.size());
    archive_.write(task.body.data(), task.body.size());
    const Record end =
        encodeEndRecord3({static_cast<std::uint32_t>(places_.size()),
                          static_cast<std::uint64_t>(archive_.position()) + kRecordSize, offset});
    archive_.write(end.data(), end.size());
  }

  // Whether chunk `c`'s place in the stream holds zeros: every file that held it changed.
  bool lost(std::uint32_t c) {
    if (!anyChanged_) return false;
    if (lost_.empty()) {
      lost_.assign(static_cast<std::size_t>(plan_.chunks()), 1);
      for (std::uint32_t f = 0; f < entries_.size(); ++f) {
        if (entries_[f].changed) continue;
        for (const std::uint32_t held : plan_.chunksOf(f)) lost_[held] = 0;
      }
    }
    return lost_[c] != 0;
  }

  void report(int type, const std::string* name = nullptr) {
    tarn_event event{};
    event.type = type;
    event.name = name != nullptr ? name->c_str() : nullptr;
    session_.report(event);
  }

  // Files held open in the coding pass: the stream takes its chunks from a few files at a time.
  static constexpr std::size_t kOpenFiles = 4;
  static constexpr std::chrono::milliseconds kPollInterval{100};

  AddSource& source_;
  ByteWriter& archive_;
  Session& session_;
  std::int64_t segmentBytes_;
  int cores_;  // the threads asked for
  SegmentThreads coders_;
  Plan plan_;
  std::deque<PlannedEntry> entries_;  // a deque: no spare half as it grows
  bool anyChanged_ = false;
  // The progress: the input bytes the planning pass has read, then the stream bytes coded.
  std::atomic<std::int64_t> progress_{0};
  std::vector<std::uint8_t> lost_;
  std::vector<Holder> holders_;
  std::list<std::pair<std::uint32_t, ByteReader>> open_;
  std::map<std::uint32_t, std::string> kept_;  // the files that cannot be read twice
  std::unique_ptr<Segment> filling_;
  std::deque<std::unique_ptr<Segment>> pending_;
  std::uint64_t streamAt_ = 0;
  std::uint64_t longLast_ = ~std::uint64_t{0};  // where the segment that takes the tail begins
  std::vector<CatalogueSegment> places_;
};

}  // namespace

bool addFormat3(AddSource& source, ByteWriter& archive, Session& session, int threads,
                std::int64_t segmentBytes, const ModelSizes& sizes, std::int64_t planBudget) {
  return Format3Run(source, archive, session, threads, segmentBytes, sizes, planBudget).run();
}

}  // namespace tarn
