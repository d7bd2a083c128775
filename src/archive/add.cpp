#include "archive/add.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/failure.h"
#include "model/predictor_pipeline.h"

namespace tarn {

namespace {

// Writes an entry's name and reports it; its blocks follow.
void beginEntry(const std::string& name, AddContext& context) {
  context.archive().write(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  tarn_event event{};
  event.type = TARN_EVENT_ENTRY;
  event.name = name.c_str();
  context.session().report(event);
}

void endEntry(Session& session) {
  tarn_event event{};
  event.type = TARN_EVENT_ENTRY_DONE;
  session.report(event);
}

// Appends an entry on the caller's thread; a read error throws.
void addEntry(const std::string& name, ByteReader& input, std::uint8_t mode, AddContext& context) {
  if (!writeEntry(name, input, mode, context)) failReading(name, input.error());
}

}  // namespace

void failReading(const std::string& name, int error) {
  throw Failure{TARN_E_READ, error != 0 ? error : EIO, name};
}

void reportSkipped(Session& session, int reason, const std::string& name, int error) {
  tarn_event event{};
  event.type = TARN_EVENT_SKIPPED;
  event.name = name.c_str();
  event.reason = reason;
  event.system_error = error;
  session.report(event);
}

void reportChanged(Session& session, const std::string& name) {
  tarn_event event{};
  event.type = TARN_EVENT_CHANGED;
  event.name = name.c_str();
  session.report(event);
}

namespace {

// Acts on `step` on the caller's thread, as the serial path does.
void addStep(AddStep& step, AddContext& context) {
  if (step.kind == AddStep::Kind::message) {
    reportSkipped(context.session(), step.reason, step.name, step.error);
  } else {
    addEntry(step.name, *step.input, step.mode, context);
  }
}

// One pipeline run over the compressed files of the rest of the command, from the first step it
// is given to the last one of the source.
//
// The reader is the pipeline's fill: it takes the steps ahead of the coder and puts the bytes of
// each compressed file into the batches, one file after another, so that nothing drains at a file
// boundary. Whatever else the writer must do (print a message, store a file, begin a compressed
// entry with its name, close one, fail on a read error) waits as a mark at the count of compressed
// bytes that come before it, and the writer, the pipeline's code, acts on it once it has coded
// exactly that many: where the serial path acts on it. With nothing in flight, a mark is acted on
// at once. Both run on the caller's thread, so the reader and the writer share no lock, and every
// message and failure happens there. A reader on a thread of its own would gain nothing: on a tree
// the caller is a fifth busy while the context stage bounds the run (2026-12-24, the system's
// documentation folder: 19% of a core against 99%; docs/performance.md).
class PipelinedRun {
 public:
  // Marks waiting at most, and stored files among them (each holds its file open): the reader
  // runs ahead of the writer by the batches in flight, and by no more than this many steps.
  static constexpr std::size_t kMaxMarks = 4096;
  static constexpr int kMaxOpenMarks = 16;

  PipelinedRun(AddSource& source, AddContext& context, PredictorPipeline& pipeline)
      : source_(source),
        context_(context),
        pipeline_(pipeline),
        blocks_(context.archive(), context.compressor()) {}

  // Runs from `first`, a compressed entry, to the end of the source.
  void run(AddStep& first) {
    take(first, 0);
    pipeline_.run([this](std::uint8_t* bytes, std::size_t capacity,
                         bool& more) { return fill(bytes, capacity, more); },
                  [this](const std::uint8_t* bytes, std::int32_t count,
                         const std::int16_t* probabilities) { code(bytes, count, probabilities); });
    actDue();
  }

 private:
  enum class Action { message, store, begin, end, changed, fail };
  struct Mark {
    std::int64_t at;  // compressed bytes of the run before it
    Action action;
    int reason;  // message: why the input is skipped
    std::string name;
    int error;                        // message and fail: the reason, or 0
    std::optional<ByteReader> input;  // store: the file
  };

  std::size_t fill(std::uint8_t* bytes, std::size_t capacity, bool& more) {
    context_.session().poll();  // once a batch
    std::size_t count = 0;
    while (count < capacity) {
      if (reading_) {
        count += reading_->read(bytes + count, capacity - count);
        if (!reading_->reachedEnd()) continue;
        const std::int64_t at = fed_ + static_cast<std::int64_t>(count);
        const bool failed = reading_->failed();
        post({at,
              failed ? Action::fail : Action::end,
              0,
              readingName_,
              failed ? reading_->error() : 0,
              {}});
        if (!failed && reading_->changedWhileRead()) {
          post({at, Action::changed, 0, readingName_, 0, {}});
        }
        reading_.reset();
        continue;
      }
      if (marks_.size() >= kMaxMarks || openMarks_ >= kMaxOpenMarks) break;
      if (!source_.next(step_)) {
        more = false;
        break;
      }
      take(step_, fed_ + static_cast<std::int64_t>(count));
    }
    fed_ += static_cast<std::int64_t>(count);
    return count;
  }

  // The reader's part of `step`, which comes after `at` compressed bytes of the run.
  void take(AddStep& step, std::int64_t at) {
    if (step.kind == AddStep::Kind::message) {
      post({at, Action::message, step.reason, std::move(step.name), step.error, {}});
    } else if (step.mode == kStoredMode) {
      post({at, Action::store, 0, std::move(step.name), 0, std::move(step.input)});
    } else {
      readingName_ = step.name;
      reading_.emplace(std::move(*step.input));
      post({at, Action::begin, 0, std::move(step.name), 0, {}});
    }
  }

  void post(Mark&& mark) {
    if (marks_.empty() && mark.at == coded_) {
      act(mark);
      return;
    }
    if (mark.action == Action::store) ++openMarks_;
    marks_.push_back(std::move(mark));
  }

  void code(const std::uint8_t* bytes, std::int32_t count, const std::int16_t* probabilities) {
    pipeline_.model().countPipelinedBytes(count);
    for (std::int32_t j = 0; j < count;) {
      std::int64_t length = count - j;
      if (!marks_.empty()) length = std::min(length, marks_.front().at - coded_);
      const auto n = static_cast<std::int32_t>(length);
      blocks_.code(bytes + j, n, probabilities + 8 * j);
      j += n;
      coded_ += n;
      actDue();
    }
  }

  // Acts on the marks that come after the bytes coded so far.
  void actDue() {
    while (!marks_.empty() && marks_.front().at == coded_) {
      Mark mark = std::move(marks_.front());
      marks_.pop_front();
      if (mark.action == Action::store) --openMarks_;
      act(mark);
    }
  }

  void act(Mark& mark) {
    switch (mark.action) {
      case Action::message:
        reportSkipped(context_.session(), mark.reason, mark.name, mark.error);
        break;
      case Action::store:
        addEntry(mark.name, *mark.input, kStoredMode, context_);
        break;
      case Action::begin:
        beginEntry(mark.name, context_);
        blocks_.beginFile();
        break;
      case Action::end:
        blocks_.endFile();
        endEntry(context_.session());
        break;
      case Action::changed:
        reportChanged(context_.session(), mark.name);
        break;
      case Action::fail:
        failReading(mark.name, mark.error);
    }
  }

  AddSource& source_;
  AddContext& context_;
  PredictorPipeline& pipeline_;
  PipelinedBlocks<> blocks_;
  // The reader's: the compressed file being read, the bytes given to the pipeline, a step.
  std::optional<ByteReader> reading_;
  std::string readingName_;
  std::int64_t fed_ = 0;
  AddStep step_;
  // The writer's: the bytes coded.
  std::int64_t coded_ = 0;
  // Between them, in order.
  std::deque<Mark> marks_;
  int openMarks_ = 0;
};

}  // namespace

std::uint8_t* AddContext::transferBuffer() {
  if (!transferBuffer_) transferBuffer_ = allocZeroed<std::uint8_t>(kStoredBlockSize);
  return transferBuffer_.get();
}

void addInputs(AddSource& walk, AddContext& context) {
  Compressor& compressor = context.compressor();
  StepsAhead source(walk);
  // Compressed bytes coded on this thread so far.
  std::int64_t& compressed = context.compressedSerially();
  bool lookedAhead = false;
  AddStep step;
  while (source.next(step)) {
    if (!lookedAhead && step.kind == AddStep::Kind::entry && step.mode == kCompressedMode) {
      // Before the model exists: the files to come decide the pages it starts on.
      lookedAhead = true;
      const std::int64_t first = step.compressedBytes();
      compressor.model().expectBytes(
          first + source.compressedBytesAhead(ContextPredictor::kHugePagesAfter - first));
    }
    if (compressor.threads() > 1 && step.kind == AddStep::Kind::entry &&
        step.mode == kCompressedMode) {
      // Not a regular file (a fifo, a device): its size is not known, and may be large.
      const std::int64_t size = step.input->fileSize();
      if (size < 0 || compressed + size > context.pipelineAfter()) {
        compressor.model().get().expectBytes(size);
        if (PredictorPipeline* const pipeline = compressor.pipeline()) {
          PipelinedRun(source, context, *pipeline).run(step);
          return;
        }
      }
    }
    addStep(step, context);
    if (step.kind == AddStep::Kind::entry && step.mode == kCompressedMode)
      compressed += step.input->position();
  }
}

bool writeEntry(const std::string& name, ByteReader& input, std::uint8_t mode,
                AddContext& context) {
  ByteWriter& archive = context.archive();
  beginEntry(name, context);
  const bool complete = mode == kStoredMode
                            ? storeFile(input, archive, context.transferBuffer(), context.session())
                            : compressFile(input, archive, context.compressor());
  if (!complete) return false;
  endEntry(context.session());
  if (input.changedWhileRead()) reportChanged(context.session(), name);
  return true;
}

bool storeFile(ByteReader& input, ByteWriter& archive, std::uint8_t* transferBuffer,
               Session& session) {
  for (bool first = true;; first = false) {
    session.poll();
    const std::size_t n = input.read(transferBuffer, AddContext::kStoredBlockSize);
    if (input.failed()) return false;
    if (!first && n == 0) return true;
    const auto size = static_cast<std::uint32_t>(n);
    writeBlockHeader(archive, kStoredMode, size, size);
    archive.write(transferBuffer, n);
  }
}

}  // namespace tarn
