// The writer's calls of tarn.h: a new archive, written whole or not at all.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/add_segments.h"
#include "archive/format.h"
#include "archive/input_walk.h"
#include "archive/segments.h"
#include "common/block_format.h"
#include "common/cores.h"
#include "lib/callback_stream.h"
#include "lib/handle.h"
#include "model/predictor_pipeline.h"

namespace tarn::lib {

namespace {

Writer& writerOf(tarn_handle& t) {
  if (t.kind != tarn_handle::Kind::writer)
    failInvalid("a reader's handle given to a writer's call");
  return *t.writer;
}

Writer& openWriter(tarn_handle& t) {
  Writer& w = writerOf(t);
  if (w.state != Writer::State::open) failInvalid("the writer is not open");
  return w;
}

std::uint8_t modeByte(int mode) {
  if (mode != TARN_STORE && mode != TARN_COMPRESS) failInvalid("a mode other than 's' and 'c'");
  return static_cast<std::uint8_t>(mode);
}

void checkName(const char* name) {
  if (name == nullptr) failInvalid("no name");
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > static_cast<std::size_t>(kMaxNameLength)) {
    throw Failure{TARN_E_NAME, 0, name};
  }
}

// The archive is open: the writer takes entries from now on.
void opened(tarn_handle& t, Writer& w) {
  t.session.trackWritten(&*w.archive);
  w.state = Writer::State::open;
}

// The sources of several adds, one after another: format 2's one run at the close.
class Sources final : public AddSource {
 public:
  explicit Sources(std::vector<std::unique_ptr<AddSource>>& sources) : sources_(sources) {}
  bool next(AddStep& step) override {
    for (; at_ < sources_.size(); ++at_) {
      if (sources_[at_]->next(step)) return true;
    }
    return false;
  }

 private:
  std::vector<std::unique_ptr<AddSource>>& sources_;
  std::size_t at_ = 0;
};

// The threads of the writer: its own setting, or the default of its format.
int threadsOf(const Writer& w) {
  if (w.threads > 0) return w.threads;
  return w.format == TARN_FORMAT_2 ? usableCores()
                                   : std::min(PredictorPipeline::kMaxThreads, usableCores());
}

// Adds every step of `source` in one run; the first add makes what every add needs. Format 2
// keeps the source for the close, which writes every segment.
int add(tarn_handle& t, std::unique_ptr<AddSource> source) {
  Writer& w = openWriter(t);
  if (w.format == TARN_FORMAT_2) {
    w.sources.push_back(std::move(source));
    return TARN_OK;
  }
  if (!w.context) w.context.emplace(*w.archive, t.model, t.session, threadsOf(w));
  addInputs(*source, *w.context);
  return TARN_OK;
}

// One entry, read from `file`.
int addOne(tarn_handle& t, const char* name, std::unique_ptr<ByteSource> file, std::uint8_t mode) {
  std::vector<AddStep> steps(1);
  steps[0].kind = AddStep::Kind::entry;
  steps[0].name = name;
  steps[0].mode = mode;
  steps[0].input.emplace(std::move(file));
  return add(t, std::make_unique<StepList>(std::move(steps)));
}

// Gives the complete archive its name. Something that has come to the name since the writer was
// opened stays as it is, and the archive goes.
void name(Writer& w, PendingFile& pending) {
  int error = 0;
  const PendingFile::Named named = pending.giveName(error);
  const std::string path = w.archive->name();
  w.pending.reset();
  if (named == PendingFile::Named::taken) throw Failure{TARN_E_EXISTS, 0, path};
  if (named == PendingFile::Named::failed) throw Failure{TARN_E_WRITE, error, path};
}

}  // namespace

}  // namespace tarn::lib

using tarn::lib::guarded;
using tarn::lib::Writer;

extern "C" {

tarn_handle* tarn_writer_new(void) { return tarn::lib::newHandle(tarn_handle::Kind::writer); }

int tarn_writer_set_format(tarn_handle* t, int format) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::writerOf(h);
    if (w.state != Writer::State::fresh) tarn::failInvalid("the format is set before the open");
    if (format != TARN_FORMAT_1 && format != TARN_FORMAT_2) tarn::failInvalid("no such format");
    w.format = format;
    return TARN_OK;
  });
}

int tarn_writer_set_threads(tarn_handle* t, int threads) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::writerOf(h);
    if (w.context) tarn::failInvalid("the threads are set before the first entry");
    if (threads < 0) tarn::failInvalid("a negative thread count");
    w.threads = threads;
    return TARN_OK;
  });
}

int tarn_writer_open_path(tarn_handle* t, const char* path) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::writerOf(h);
    if (w.state != Writer::State::fresh) tarn::failInvalid("the writer is open already");
    if (path == nullptr) tarn::failInvalid("no path");
    // No name leads to the archive until it is complete: a run cut short at any moment, also by
    // SIGKILL, leaves nothing at the name.
    tarn::MadeFile made = tarn::makePendingFile(path, h.session.unfinished());
    if (made.status == tarn::MadeFile::Status::exists) throw tarn::Failure{TARN_E_EXISTS, 0, path};
    if (made.status == tarn::MadeFile::Status::failed) {
      throw tarn::Failure{TARN_E_OPEN, made.error, path};
    }
    std::unique_ptr<tarn::ByteSink> file = made.file->openStream();
    if (file == nullptr) throw tarn::Failure{TARN_E_OPEN, errno, path};
    tarn::platform::FileInfo info;
    if (tarn::platform::infoOf(made.file->file(), info) == 0) w.place.file = info.id;
    if (tarn::platform::infoOf(made.file->folder(), info) == 0) w.place.folder = info.id;
    w.place.name = made.file->name();
    w.archive.emplace(std::move(file), path);
    w.pending.emplace(std::move(*made.file));
    w.onDisk = true;
    // The header is written at the close, after every other byte.
    tarn::reserveArchiveHeader(*w.archive);
    tarn::lib::opened(h, w);
    return TARN_OK;
  });
}

int tarn_writer_open_callback(tarn_handle* t, tarn_write_fn write, void* user) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::writerOf(h);
    if (w.state != Writer::State::fresh) tarn::failInvalid("the writer is open already");
    if (write == nullptr) tarn::failInvalid("no write callback");
    w.archive.emplace(tarn::lib::callbackSink(write, user), "");
    // The callback's bytes go where the caller says, in order: the header comes first.
    tarn::writeArchiveHeader(
        *w.archive, w.format == TARN_FORMAT_2 ? tarn::kFormatVersion2 : tarn::kFormatVersion);
    tarn::lib::opened(h, w);
    return TARN_OK;
  });
}

int tarn_writer_add_file(tarn_handle* t, const char* name, const char* path, int mode) {
  return guarded(t, [&](tarn_handle& h) {
    tarn::lib::openWriter(h);
    const std::uint8_t byte = tarn::lib::modeByte(mode);
    tarn::lib::checkName(name);
    if (path == nullptr) tarn::failInvalid("no path");
    std::unique_ptr<tarn::ByteSource> file = tarn::openFileSource(path);
    if (file == nullptr) throw tarn::Failure{TARN_E_OPEN, errno, path};
    tarn::platform::FileInfo info;
    if (tarn::platform::infoOf(*file->file(), info) == 0 &&
        info.kind == tarn::platform::FileKind::folder) {
      throw tarn::Failure{TARN_E_OPEN, EISDIR, path};
    }
    return tarn::lib::addOne(h, name, std::move(file), byte);
  });
}

int tarn_writer_add_buffer(tarn_handle* t, const char* name, const void* data, size_t n, int mode) {
  return guarded(t, [&](tarn_handle& h) {
    tarn::lib::openWriter(h);
    const std::uint8_t byte = tarn::lib::modeByte(mode);
    tarn::lib::checkName(name);
    if (data == nullptr && n > 0) tarn::failInvalid("no data");
    // Format 2 reads it at the close: a copy, as the caller's bytes are theirs after the call.
    Writer& w = *h.writer;
    if (w.format == TARN_FORMAT_2 && n > 0) {
      w.buffers.push_back(std::make_unique<std::string>(static_cast<const char*>(data), n));
      data = w.buffers.back()->data();
    }
    return tarn::lib::addOne(h, name, tarn::memorySource(data, n), byte);
  });
}

int tarn_writer_add_paths(tarn_handle* t, const char* const* paths, const int* modes,
                          size_t count) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::openWriter(h);
    if (count > 0 && (paths == nullptr || modes == nullptr)) tarn::failInvalid("no paths");
    auto operands = std::make_unique<std::vector<tarn::AddOperand>>();
    operands->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (paths[i] == nullptr) tarn::failInvalid("a null path");
      operands->push_back({paths[i], tarn::lib::modeByte(modes[i])});
    }
    auto walk = std::make_unique<tarn::InputWalk>(*operands, w.onDisk ? &w.place : nullptr);
    w.operands.push_back(std::move(operands));
    return tarn::lib::add(h, std::move(walk));
  });
}

int tarn_writer_close(tarn_handle* t, int64_t* archive_size) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::openWriter(h);
    if (w.context) w.context->compressor().finish();
    if (w.format == TARN_FORMAT_2) {
      tarn::lib::Sources all(w.sources);
      tarn::addSegments(all, *w.archive, h.session, tarn::lib::threadsOf(w),
                        tarn::kSegmentInputBytes, h.sizes);
      w.sources.clear();
    }
    const std::uint8_t version =
        w.format == TARN_FORMAT_2 ? tarn::kFormatVersion2 : tarn::kFormatVersion;
    if (w.onDisk) {
      // Everything is on the disk, and the file an archive, before the size is claimed.
      tarn::sealArchive(*w.archive, version);
    }
    const std::int64_t size = w.archive->position();
    {
      const tarn::SignalsHeldBack heldBack;  // a complete archive is never removed
      w.archive->close();
      if (w.onDisk) tarn::lib::name(w, *w.pending);
    }
    w.context.reset();
    w.archive.reset();
    w.state = Writer::State::closed;
    if (archive_size != nullptr) *archive_size = size;
    return TARN_OK;
  });
}

}  // extern "C"
