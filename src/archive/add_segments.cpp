#include "archive/add_segments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "archive/add.h"
#include "archive/segment_threads.h"
#include "archive/segments.h"
#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/memory_limit.h"
#include "common/messages.h"
#include "common/report.h"
#include "model/context_predictor.h"

namespace tarn {

namespace {

// What the writer does, in order, for one segment: the walk's messages, the entries begun, the
// bytes of each part of a file and its end.
struct Item {
  enum class Kind { message, begin, data, end, fail };
  explicit Item(Kind kind, std::string name = {}, std::uint8_t mode = 0, std::size_t length = 0)
      : kind(kind), name(std::move(name)), mode(mode), length(length) {}

  Kind kind;
  const char* format = nullptr;  // message
  std::string name;              // message, begin, fail
  std::uint8_t mode = 0;         // begin, data
  EntryAttributes attributes;    // begin
  std::size_t length = 0;        // data: bytes of the segment's input
                           // Once coded: where the item's bytes end in the body, and for data, the
                           // usize and csize of
  // each compressed block and where it ends, so that the writer writes and prints in turns, as
  // format 1 does.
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
  // Once coded.
  std::vector<std::uint8_t> body;
};

EntryAttributes attributesOf(const ByteReader& input) {
  struct stat status {};
  if (fstat(input.descriptor(), &status) != 0) return {};
  return {static_cast<std::uint32_t>(status.st_mode & 07777),
          static_cast<std::int64_t>(status.st_mtim.tv_sec),
          static_cast<std::uint32_t>(status.st_mtim.tv_nsec)};
}

// Codes `segment`'s items into its body with `model`, fresh for it.
void codeSegment(Segment& segment, LazyModel& model) {
  model.renew();
  model.get().expectBytes(static_cast<std::int64_t>(segment.input.size()));
  Compressor compressor(model, 1);
  Item* current = nullptr;
  const std::vector<std::uint8_t>* written = nullptr;
  BodyWriter body([&](std::int32_t usize, std::int32_t csize) {
    current->blocks.push_back({usize, csize, written->size()});
  });
  written = &body.bytes();
  body.bytes().reserve(segment.input.size() + segment.input.size() / 64 + (1 << 16));
  std::size_t at = 0;
  for (Item& item : segment.items) {
    current = &item;
    if (item.kind == Item::Kind::begin) {
      body.write(reinterpret_cast<const std::uint8_t*>(item.name.data()), item.name.size());
      const auto block = encodeAttributesBlock(item.attributes);
      body.write(block.data(), block.size());
    } else if (item.kind == Item::Kind::data) {
      std::uint8_t* const bytes = segment.input.data() + at;
      if (item.mode == kStoredMode) {
        std::size_t done = 0;
        do {
          const std::size_t n =
              std::min<std::size_t>(item.length - done, AddContext::kStoredBlockSize);
          writeBlockHeader(body, kStoredMode, static_cast<std::uint32_t>(n),
                           static_cast<std::uint32_t>(n));
          body.write(bytes + done, n);
          done += n;
        } while (done < item.length);
      } else {
        std::FILE* const memory = fmemopen(bytes, item.length, "rb");
        if (memory == nullptr) throw std::bad_alloc();
        ByteReader part(memory);
        compressFile(part, body, compressor);
      }
      at += item.length;
    }
    item.bodyEnd = body.bytes().size();
  }
  segment.input = {};
  segment.body = std::move(body.bytes());
}

// The caller's side: reads the steps into segments, has them coded, and prints and writes each
// in order.
class SegmentedRun {
 public:
  SegmentedRun(ByteWriter& archive, int threads, std::int64_t segmentBytes, const ModelSizes& sizes)
      : archive_(archive), segmentBytes_(segmentBytes), coders_(threads, sizes) {}

  void run(AddSource& source) {
    AddStep step;
    bool failed = false;
    while (!failed && source.next(step)) {
      if (step.kind == AddStep::Kind::message) {
        segment().items.emplace_back(Item::Kind::message, std::move(step.name)).format =
            step.format;
        continue;
      }
      if (segment().cost >= segmentBytes_) close();
      failed = !read(step);
    }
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
        attributesOf(input);
    segment().cost += static_cast<std::int64_t>(step.name.size()) + kEntryCost;
    segment().hasEntries = true;
    std::uint64_t offset = 0;  // of the current part in the file
    std::size_t partStart = segment().input.size();
    for (;;) {
      Segment& s = segment();
      const std::int64_t room = segmentBytes_ - s.cost;
      if (room <= 0) {
        // Full: the file goes on in the next segment if it has more.
        const int c = input.get();
        if (c < 0) break;
        const std::size_t length = s.input.size() - partStart;
        s.items.emplace_back(Item::Kind::data, std::string(), step.mode, length);
        offset += length;
        close();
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
      const std::size_t n = input.read(s.input.data() + had, want);
      s.input.resize(had + n);
      s.cost += static_cast<std::int64_t>(n);
      if (n < want) break;
    }
    Segment& s = segment();
    s.items.emplace_back(Item::Kind::data, std::string(), step.mode, s.input.size() - partStart);
    if (input.failed()) {
      s.items.emplace_back(Item::Kind::fail, std::move(step.name));
      return false;
    }
    s.items.emplace_back(Item::Kind::end);
    return true;
  }

  // Hands the segment being filled to the coders; waits while as many as there are threads are
  // in flight, so that the run holds no more inputs and bodies than models.
  void close() {
    if (!filling_) return;
    pending_.push_back(std::move(filling_));
    Segment& s = *pending_.back();
    if (s.hasEntries) coders_.start(s);
    while (static_cast<int>(pending_.size()) >= coders_.width()) writeFront();
  }

  // Writes the oldest segment once it is coded, and prints its lines where format 1 prints them:
  // an entry's echo once its name is written, each progress line once its block is.
  void writeFront() {
    Segment& s = *pending_.front();
    if (s.hasEntries) coders_.waitFor(s);
    if (s.outOfMemory()) fatal(msg::kOutOfMemory);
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
          say(item.format, item.name.c_str());
          break;
        case Item::Kind::begin:
          writeTo(item.bodyEnd);
          say(msg::kAddEcho, item.name.c_str());
          fileIn_ = 0;
          fileOut_ = 0;
          break;
        case Item::Kind::data:
          fileBytes_ += item.length;
          for (const Item::Block& block : item.blocks) {
            writeTo(block.end);
            fileIn_ += block.usize;
            fileOut_ += block.csize + kBlockHeaderSize;
            say(msg::kProgress, fileIn_, fileOut_);
          }
          writeTo(item.bodyEnd);
          break;
        case Item::Kind::end:
          say("\n");
          break;
        case Item::Kind::fail:
          fatal(msg::kCannotReadFile, item.name.c_str());
      }
    }
    pending_.pop_front();
  }

  ByteWriter& archive_;
  std::int64_t segmentBytes_;
  SegmentThreads coders_;
  std::unique_ptr<Segment> filling_;
  std::deque<std::unique_ptr<Segment>> pending_;
  std::uint32_t written_ = 0;
  std::uint64_t fileBytes_ = 0;
  double fileIn_ = 0;
  double fileOut_ = 0;
};

}  // namespace

void addSegments(AddSource& source, ByteWriter& archive, int threads, std::int64_t segmentBytes,
                 const ModelSizes& sizes) {
  SegmentedRun(archive, threadsThatFit(threads, kCallerMemory), segmentBytes, sizes).run(source);
}

}  // namespace tarn
