#include "archive/format2/add_segments.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "archive/add.h"
#include "archive/format2/segment_threads.h"
#include "archive/format2/segments.h"
#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/memory_limit.h"
#include "model/context_predictor.h"
#include "model/predictor_pipeline.h"

namespace tarn {

void storeBytes(const std::uint8_t* bytes, std::size_t length, BodyWriter& body,
                std::atomic<std::int64_t>& coded) {
  std::size_t done = 0;
  do {
    const std::size_t n = std::min<std::size_t>(length - done, AddContext::kStoredBlockSize);
    writeBlockHeader(body, kStoredMode, static_cast<std::uint32_t>(n),
                     static_cast<std::uint32_t>(n));
    body.write(bytes + done, n);
    done += n;
    coded.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  } while (done < length);
}

void codePartsOnPipeline(PredictorPipeline& pipeline, PipelinedBlocks<BodyWriter>& blocks,
                         const std::vector<std::pair<const std::uint8_t*, std::size_t>>& parts,
                         std::size_t& left, const std::function<void()>& partEnded,
                         const std::function<void(std::size_t)>& onRead) {
  std::size_t fillPart = 0;
  std::size_t fillAt = 0;
  pipeline.run(
      [&](std::uint8_t* bytes, std::size_t capacity, bool& more) {
        std::size_t count = 0;
        while (count < capacity && fillPart < parts.size()) {
          const auto& [data, length] = parts[fillPart];
          const std::size_t n = std::min(capacity - count, length - fillAt);
          std::copy(data + fillAt, data + fillAt + n, bytes + count);
          count += n;
          fillAt += n;
          if (fillAt == length) {
            ++fillPart;
            fillAt = 0;
          }
        }
        more = fillPart < parts.size();
        onRead(count);
        return count;
      },
      [&](const std::uint8_t* bytes, std::int32_t count, const std::int16_t* probabilities) {
        pipeline.model().countPipelinedBytes(count);
        for (std::int32_t j = 0; j < count;) {
          const auto n = static_cast<std::int32_t>(
              std::min<std::size_t>(static_cast<std::size_t>(count - j), left));
          blocks.code(bytes + j, n, probabilities + 8 * j);
          j += n;
          left -= static_cast<std::size_t>(n);
          if (left == 0) {
            blocks.endFile();
            partEnded();
          }
        }
      });
}

namespace {

// What the writer does, in order, for one segment: the walk's messages, the entries begun, the
// bytes of each part of a file and its end.
struct Item {
  enum class Kind { message, begin, data, end, changed, fail };
  explicit Item(Kind kind, std::string name = {}, std::uint8_t mode = 0, std::size_t length = 0)
      : kind(kind), name(std::move(name)), mode(mode), length(length) {}

  Kind kind;
  int reason = 0;              // message: why the input is skipped
  int error = 0;               // message and fail: the reason, or 0
  std::string name;            // message, begin, changed, fail
  std::uint8_t mode = 0;       // begin, data
  EntryAttributes attributes;  // begin
  std::size_t length = 0;      // data: bytes of the segment's input
  // Once coded: where the item's bytes end in the body, and for data, the usize and csize of each
  // compressed block and where it ends, so that the writer writes and prints in turns, as format
  // 1 does.
  struct Block {
    std::int32_t usize;
    std::int32_t csize;
    std::size_t end;
  };
  std::vector<Block> blocks;
  std::size_t bodyEnd = 0;
};

struct Segment;
void codeSegment(Segment& segment, LazyModel& model);

struct Segment final : SegmentTask {
  void run(LazyModel& model) override { codeSegment(*this, model); }

  std::uint64_t continuedAt = 0;
  std::vector<std::uint8_t> input;  // every part's bytes, back to back
  std::vector<Item> items;
  std::int64_t cost = 0;  // towards the segment's size
  bool hasEntries = false;
  bool started = false;  // given to the threads
  int width = 1;         // the threads that code it
  // The run's count of input bytes coded, which the coding thread adds each chunk or batch to,
  // and where that thread is the caller's, the session it polls meanwhile (see
  // SegmentedRun::coded_).
  std::atomic<std::int64_t>* coded = nullptr;
  std::thread::id caller;
  Session* session = nullptr;
  // Once coded.
  std::vector<std::uint8_t> body;
};

EntryAttributes attributesOf(const ByteReader& input) {
  platform::FileInfo info;
  if (input.file() == nullptr || platform::infoOf(*input.file(), info) != 0) return {};
  return {info.permissions, info.seconds, info.nanoseconds};
}

// The items of a segment, put into its body in order: each entry's name and attributes, its
// stored blocks, and its compressed ones, which the caller codes.
class BodyItems {
 public:
  BodyItems(Segment& segment, BodyWriter& body) : segment_(segment), body_(body) {}

  // Acts on the items up to the next compressed part and returns it, begun, or null at the end;
  // `length` is then its bytes, which `bytes` points to.
  Item* nextCompressed() {
    while (next_ < segment_.items.size()) {
      Item& item = segment_.items[next_++];
      current_ = &item;
      const std::uint8_t* const bytes = segment_.input.data() + at_;
      if (item.kind == Item::Kind::begin) {
        body_.write(reinterpret_cast<const std::uint8_t*>(item.name.data()), item.name.size());
        const auto block = encodeAttributesBlock(item.attributes);
        body_.write(block.data(), block.size());
      } else if (item.kind == Item::Kind::data) {
        at_ += item.length;
        if (item.mode != kStoredMode) {
          part_ = bytes;
          return &item;
        }
        storeBytes(bytes, item.length, body_, *segment_.coded);
      }
      item.bodyEnd = body_.bytes().size();
    }
    return nullptr;
  }
  const std::uint8_t* part() const { return part_; }
  // The compressed part is coded.
  void ended() { current_->bodyEnd = body_.bytes().size(); }
  // Where a compressed block's sizes go.
  Item* current() const { return current_; }

 private:
  Segment& segment_;
  BodyWriter& body_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  Item* current_ = nullptr;
  const std::uint8_t* part_ = nullptr;
};

// Codes the compressed parts on this thread, as compressFile codes a file; `onRead` hears of each
// chunk it takes.
void codeSerially(BodyItems& items, BodyWriter& body, Compressor& compressor,
                  const std::function<void(std::size_t)>& onRead) {
  while (Item* const item = items.nextCompressed()) {
    MemoryInput part(items.part(), item->length, &onRead);
    compressFile(part, body, compressor);
    items.ended();
  }
}

// Codes the compressed parts through one run of `pipeline`, all of them one stream
// as the serial path learns them, each part's blocks closed where compressFile closes them.
void codeOnPipeline(BodyItems& items, BodyWriter& body, Compressor& compressor,
                    const Segment& segment, PredictorPipeline& pipeline,
                    const std::function<void(std::size_t)>& onRead) {
  // The compressed parts in order, for the pipeline's fill, which runs ahead of the coder.
  std::vector<std::pair<const std::uint8_t*, std::size_t>> parts;
  std::size_t at = 0;
  for (const Item& item : segment.items) {
    if (item.kind != Item::Kind::data) continue;
    if (item.mode != kStoredMode) parts.emplace_back(segment.input.data() + at, item.length);
    at += item.length;
  }
  PipelinedBlocks<BodyWriter> blocks(body, compressor);
  // The part being coded and its bytes still to code; empty parts are closed at once.
  std::size_t left = 0;
  const auto nextPart = [&] {
    while (left == 0) {
      Item* const item = items.nextCompressed();
      if (item == nullptr) return;
      blocks.beginFile();
      left = item->length;
      if (left == 0) {
        blocks.endFile();
        items.ended();
      }
    }
  };
  nextPart();
  codePartsOnPipeline(
      pipeline, blocks, parts, left,
      [&] {
        items.ended();
        nextPart();
      },
      onRead);
  nextPart();
}

// Codes `segment`'s items into its body with `model`, fresh for it, on a pipeline of
// `segment.width` threads if more than one, or of as many as the system starts.
void codeSegment(Segment& segment, LazyModel& model) {
  model.renew(static_cast<std::int64_t>(segment.input.size()));
  BodyItems* items = nullptr;
  BodyWriter body([&](std::int32_t usize, std::int32_t csize) {
    items->current()->blocks.push_back({usize, csize, body.bytes().size()});
  });
  // The bytes taken for coding, a chunk or a batch at a time, counted for the run's progress.
  // Coded on the caller's thread, the run has nowhere else to show it or see a cancel meanwhile;
  // a thread of its own never touches the session.
  const bool onCaller = std::this_thread::get_id() == segment.caller;
  const std::function<void(std::size_t)> onRead = [&](std::size_t n) {
    segment.coded->fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    if (onCaller) segment.session->poll();
  };
  BodyItems bodyItems(segment, body);
  items = &bodyItems;
  body.bytes().reserve(segment.input.size() + segment.input.size() / 64 + (1 << 16));
  bool compressed = false;
  for (const Item& item : segment.items) {
    compressed |= item.kind == Item::Kind::data && item.mode != kStoredMode && item.length > 0;
  }
  Compressor compressor(model, compressed ? segment.width : 1);
  if (PredictorPipeline* const pipeline = compressor.pipeline()) {
    codeOnPipeline(bodyItems, body, compressor, segment, *pipeline, onRead);
  } else {
    codeSerially(bodyItems, body, compressor, onRead);
  }
  bodyItems.nextCompressed();  // the items after the last compressed part
  // Frees the input while the segment waits its turn to be written (`= {}` keeps its capacity).
  segment.input = std::vector<std::uint8_t>();
  segment.body = std::move(body.bytes());
}

}  // namespace

// The caller's side: reads the steps into segments, has them coded, and prints and writes each
// in order.
class SegmentedRun {
 public:
  // `cores`: the threads asked for; `threads`: those whose models fit.
  SegmentedRun(ByteWriter& archive, Session& session, int cores, int threads,
               std::int64_t segmentBytes, const ModelSizes& sizes)
      : archive_(archive),
        session_(session),
        cores_(cores),
        segmentBytes_(segmentBytes),
        coders_(threads, sizes) {
    session_.trackCoded(&coded_);
  }
  SegmentedRun(const SegmentedRun&) = delete;
  SegmentedRun& operator=(const SegmentedRun&) = delete;
  // A run that unwinds (a read or write error, a cancel) waits for the segments still coded on
  // the threads before they go.
  ~SegmentedRun() {
    session_.trackCoded(nullptr);
    for (const auto& segment : pending_) {
      if (segment->started) coders_.settle(*segment);
    }
  }

  // Reads every step of `source` into the segments, handing each full one to the coders; the
  // source's files are read to their ends here, and closed. A read error throws once every item
  // before it is written and reported.
  void add(AddSource& source) {
    AddStep step;
    while (source.next(step)) {
      if (step.kind == AddStep::Kind::message) {
        Item& item = segment().items.emplace_back(Item::Kind::message, std::move(step.name));
        item.reason = step.reason;
        item.error = step.error;
        continue;
      }
      // An entry whose name would fill the segment begins the next one.
      if (segment().hasEntries &&
          segment().cost + static_cast<std::int64_t>(step.name.size()) + kEntryCost >=
              segmentBytes_) {
        close(step.input->fileSize());
      }
      if (!read(step)) {
        close();
        while (!pending_.empty()) writeFront();  // throws at the read error
      }
    }
  }

  // Writes the segments left and the end record.
  void finish() {
    close();
    while (!pending_.empty()) writeFront();
    const Record end = encodeEndRecord(
        {written_, static_cast<std::uint64_t>(archive_.position()) + kRecordSize, fileBytes_});
    archive_.write(end.data(), end.size());
  }

 private:
  Segment& segment() {
    if (!filling_) {
      filling_ = std::make_unique<Segment>();
      filling_->input.reserve(static_cast<std::size_t>(segmentBytes_) + 1);
    }
    return *filling_;
  }

  // Reads the entry of `step` into the segments; false after a read error.
  bool read(AddStep& step) {
    ByteReader& input = *step.input;
    segment().items.emplace_back(Item::Kind::begin, step.name, step.mode).attributes =
        step.attributes ? *step.attributes : attributesOf(input);
    segment().cost += static_cast<std::int64_t>(step.name.size()) + kEntryCost;
    segment().hasEntries = true;
    std::uint64_t offset = 0;  // of the current part in the file
    std::size_t partStart = segment().input.size();
    for (;;) {
      Segment& s = segment();
      // A part holds a byte at least, where the file has one, so that a continued file goes on
      // from a byte past its start (where a name longer than the segment fills it).
      const std::int64_t room =
          std::max<std::int64_t>(segmentBytes_ - s.cost, s.input.size() == partStart ? 1 : 0);
      if (room <= 0) {
        // Full: the file goes on in the next segment if it has more.
        const int c = input.get();
        if (c < 0) break;
        const std::size_t length = s.input.size() - partStart;
        s.items.emplace_back(Item::Kind::data, std::string(), step.mode, length);
        offset += length;
        const std::int64_t size = input.fileSize();
        close(size > 0 ? size - static_cast<std::int64_t>(offset) : 0);
        Segment& next = segment();
        next.continuedAt = offset;
        next.hasEntries = true;
        next.input.push_back(static_cast<std::uint8_t>(c));
        next.cost = 1;
        partStart = 0;
        continue;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(room, 1 << 20));
      const std::size_t had = s.input.size();
      s.input.resize(had + want);
      session_.poll();  // once a MiB read
      const std::size_t n = input.read(s.input.data() + had, want);
      s.input.resize(had + n);
      s.cost += static_cast<std::int64_t>(n);
      if (n < want) break;
    }
    Segment& s = segment();
    s.items.emplace_back(Item::Kind::data, std::string(), step.mode, s.input.size() - partStart);
    if (input.failed()) {
      s.items.emplace_back(Item::Kind::fail, std::move(step.name)).error = input.error();
      return false;
    }
    s.items.emplace_back(Item::Kind::end);
    if (input.changedWhileRead()) s.items.emplace_back(Item::Kind::changed, std::move(step.name));
    return true;
  }

  // Hands the segment being filled to the coders; waits while as many as there are threads are
  // in flight, so that the run holds no more inputs and bodies than models.
  // `toCome`: bytes known to follow it, of the file it cuts or the one about to begin, if any.
  void close(std::int64_t toCome = 0) {
    if (!filling_) return;
    pending_.push_back(std::move(filling_));
    Segment& s = *pending_.back();
    s.coded = &coded_;
    s.caller = std::this_thread::get_id();
    s.session = &session_;
    // Cores that no segment in flight or known to come takes run the segment's stages as a
    // pipeline: a run of one segment, or the last of a run, is then not bound by one thread.
    // The archive is the same either way.
    const std::int64_t segments =
        static_cast<std::int64_t>(pending_.size()) +
        (std::max<std::int64_t>(toCome, 0) + segmentBytes_ - 1) / segmentBytes_;
    s.width = static_cast<int>(
        std::clamp<std::int64_t>(cores_ / segments, 1, PredictorPipeline::kMaxThreads));
    if (s.hasEntries) {
      coders_.start(s);
      s.started = true;
    }
    while (static_cast<int>(pending_.size()) >= coders_.width()) writeFront();
  }

  // Writes the oldest segment once it is coded, and prints its lines where format 1 prints them:
  // an entry's echo once its name is written, each progress line once its block is.
  void writeFront() {
    Segment& s = *pending_.front();
    // Polled while it waits: the progress moves as the threads code, and a cancel is seen.
    if (s.started) {
      while (!coders_.waitFor(s, kPollInterval)) session_.poll();
    }
    if (s.outOfMemory()) throw std::bad_alloc();
    if (s.hasEntries) {
      const Record header = encodeSegmentHeader(
          {written_, s.body.size(), s.continuedAt, crc32c(s.body.data(), s.body.size())});
      archive_.write(header.data(), header.size());
      ++written_;
    }
    std::size_t at = 0;
    const auto writeTo = [&](std::size_t end) {
      archive_.write(s.body.data() + at, end - at);
      at = end;
    };
    for (const Item& item : s.items) {
      switch (item.kind) {
        case Item::Kind::message:
          reportSkipped(session_, item.reason, item.name, item.error);
          break;
        case Item::Kind::begin:
          writeTo(item.bodyEnd);
          report(TARN_EVENT_ENTRY, &item.name);
          fileIn_ = 0;
          fileOut_ = 0;
          break;
        case Item::Kind::data:
          fileBytes_ += item.length;
          for (const Item::Block& block : item.blocks) {
            writeTo(block.end);
            fileIn_ += block.usize;
            fileOut_ += block.csize + kBlockHeaderSize;
            report(TARN_EVENT_BLOCK);
          }
          writeTo(item.bodyEnd);
          break;
        case Item::Kind::end:
          report(TARN_EVENT_ENTRY_DONE);
          break;
        case Item::Kind::changed:
          reportChanged(session_, item.name);
          break;
        case Item::Kind::fail:
          failReading(item.name, item.error);
      }
    }
    pending_.pop_front();
  }

  // Reports an entry's event: its beginning, a block with the file's totals, its end.
  void report(int type, const std::string* name = nullptr) {
    tarn_event event{};
    event.type = type;
    event.name = name != nullptr ? name->c_str() : nullptr;
    event.bytes_in = fileIn_;
    event.bytes_out = fileOut_;
    session_.report(event);
  }

  // How often the caller, waiting for a segment, tells the progress callback: the command line
  // draws its line at most four times a second.
  static constexpr std::chrono::milliseconds kPollInterval{100};

  ByteWriter& archive_;
  Session& session_;
  // Input bytes coded so far, by every thread: the progress of a run whose archive grows a
  // segment at a time.
  std::atomic<std::int64_t> coded_{0};
  int cores_;
  std::int64_t segmentBytes_;
  SegmentThreads coders_;
  std::unique_ptr<Segment> filling_;
  std::deque<std::unique_ptr<Segment>> pending_;
  std::uint32_t written_ = 0;
  std::uint64_t fileBytes_ = 0;
  std::int64_t fileIn_ = 0;
  std::int64_t fileOut_ = 0;
};

SegmentWriter::SegmentWriter(ByteWriter& archive, Session& session, int threads,
                             std::int64_t segmentBytes, const ModelSizes& sizes)
    : run_(std::make_unique<SegmentedRun>(
          archive, session, threads, threadsThatFit(threads, kCallerMemory), segmentBytes, sizes)) {
}

SegmentWriter::~SegmentWriter() = default;

void SegmentWriter::add(AddSource& source) { run_->add(source); }

void SegmentWriter::finish() { run_->finish(); }

void addSegments(AddSource& source, ByteWriter& archive, Session& session, int threads,
                 std::int64_t segmentBytes, const ModelSizes& sizes) {
  SegmentWriter writer(archive, session, threads, segmentBytes, sizes);
  writer.add(source);
  writer.finish();
}

}  // namespace tarn
