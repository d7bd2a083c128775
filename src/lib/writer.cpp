// The writer's calls of tarn.h: a new archive, written whole or not at all.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "archive/added_files.h"
#include "archive/extract.h"
#include "archive/format.h"
#include "archive/format2/add_segments.h"
#include "archive/format2/segments.h"
#include "archive/format3/add_format3.h"
#include "archive/input_walk.h"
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

// A name that extraction could not give a file, under it or at all, is refused here, where its
// writer can still choose another.
void checkName(const char* name) {
  if (name == nullptr) failInvalid("no name");
  const std::size_t length = std::strlen(name);
  if (length == 0 || length > static_cast<std::size_t>(kMaxNameLength) || !extractableName(name)) {
    throw Failure{TARN_E_NAME, 0, name};
  }
}

// The archive is open: the writer takes entries from now on.
void opened(tarn_handle& t, Writer& w) {
  t.session.trackWritten(&*w.archive);
  w.state = Writer::State::open;
}

// The sources of several adds, one after another: the one run at the close of formats 2 and 3.
class Sources final : public AddSource {
 public:
  explicit Sources(std::vector<std::unique_ptr<AddSource>>& sources)
      : sources_(sources), firstEntry_(sources.size() + 1, 0) {}
  bool next(AddStep& step) override {
    for (; at_ < sources_.size(); ++at_) {
      if (sources_[at_]->next(step)) {
        if (step.kind == AddStep::Kind::entry) ++entries_;
        return true;
      }
      firstEntry_[at_ + 1] = entries_;
    }
    return false;
  }
  void release(std::size_t entry, ByteReader&& input) override {
    const std::size_t s = sourceOf(entry);
    sources_[s]->release(entry - firstEntry_[s], std::move(input));
  }
  std::optional<ByteReader> reopen(std::size_t entry, const std::string& name) override {
    const std::size_t s = sourceOf(entry);
    return sources_[s]->reopen(entry - firstEntry_[s], name);
  }

 private:
  // The source that gave the entry: the last whose first entry is at most it.
  std::size_t sourceOf(std::size_t entry) const {
    std::size_t s = 0;
    while (s + 1 < sources_.size() && s + 1 <= at_ && firstEntry_[s + 1] <= entry) ++s;
    return s;
  }

  std::vector<std::unique_ptr<AddSource>>& sources_;
  std::size_t at_ = 0;
  std::size_t entries_ = 0;
  std::vector<std::size_t> firstEntry_;  // of each source, once the walk has passed it
};

// The archive's version byte for the writer's format.
std::uint8_t versionOf(int format) {
  return format == TARN_FORMAT_3   ? kFormatVersion3
         : format == TARN_FORMAT_2 ? kFormatVersion2
                                   : kFormatVersion;
}

// The threads of the writer: its own setting, or the default of its format.
int threadsOf(const Writer& w) {
  if (w.threads > 0) return w.threads;
  return w.format != TARN_FORMAT_1 ? usableCores()
                                   : std::min(PredictorPipeline::kMaxThreads, usableCores());
}

// Format 2's segments, made at the first add (or the close, for an archive of no entry).
SegmentWriter& segmentsOf(tarn_handle& t, Writer& w) {
  if (!w.segments) {
    w.segments = std::make_unique<SegmentWriter>(*w.archive, t.session, threadsOf(w),
                                                 kSegmentInputBytes, t.sizes);
  }
  return *w.segments;
}

// Adds every step of `source` in one run; the first add makes what every add needs. Format 2
// reads the steps' files into its segments before it returns, so that none stays open.
int add(tarn_handle& t, AddSource& source) {
  Writer& w = openWriter(t);
  if (w.format == TARN_FORMAT_2) {
    segmentsOf(t, w).add(source);
    return TARN_OK;
  }
  if (!w.context) w.context.emplace(*w.archive, t.model, t.session, threadsOf(w));
  addInputs(source, *w.context);
  return TARN_OK;
}

// Format 3's adds of single files and buffers since the last add of paths, kept for the close.
AddedFiles& addedFiles(Writer& w) {
  if (w.sources.empty() || w.added == nullptr || w.sources.back().get() != w.added) {
    auto added = std::make_unique<AddedFiles>();
    w.added = added.get();
    w.sources.push_back(std::move(added));
  }
  return *w.added;
}

// One entry, read from `file`, with the attributes the caller set for it, or else `attributes`
// (none: the file's own).
int addOne(tarn_handle& t, const char* name, std::unique_ptr<ByteSource> file, std::uint8_t mode,
           std::optional<EntryAttributes> attributes) {
  Writer& w = *t.writer;
  std::vector<AddStep> steps(1);
  steps[0].kind = AddStep::Kind::entry;
  steps[0].name = name;
  steps[0].mode = mode;
  steps[0].input.emplace(std::move(file));
  steps[0].input->watchForChanges();
  steps[0].attributes = w.attributes ? w.attributes : attributes;
  w.attributes.reset();  // they were the entry's
  StepList source(std::move(steps));
  add(t, source);
  return TARN_OK;
}

// Format 3 reads its inputs at the close: a regular file is kept by its path, to be opened then
// and left out if it is no longer the file added; anything else (a pipe, a device) is read now.
int keepForTheClose(Writer& w, const char* name, const char* path, std::unique_ptr<ByteSource> file,
                    std::uint8_t mode) {
  const std::optional<EntryAttributes> attributes = w.attributes;
  w.attributes.reset();  // they were the entry's
  ByteReader input(std::move(file));
  platform::FileInfo info;
  if (input.file() != nullptr && platform::infoOf(*input.file(), info) == 0 &&
      info.kind == platform::FileKind::regular && info.size > 0) {
    addedFiles(w).addFile(name, mode, path, input, attributes);
    return TARN_OK;
  }
  std::string bytes;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (const std::size_t n = input.read(buffer.data(), buffer.size())) {
    bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  if (input.failed()) throw Failure{TARN_E_READ, input.error(), path};
  const EntryAttributes own = attributesOf(input, 0);
  addedFiles(w).addBytes(name, mode, std::move(bytes), attributes ? *attributes : own);
  return TARN_OK;
}

// What a buffer's entry keeps when its writer is given nothing else: a new file's permissions
// (0644, as a program that writes one with the usual umask gets) and the time of the add.
EntryAttributes bufferAttributes() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return {0644, static_cast<std::int64_t>(seconds.count()),
          static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count())};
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
    if (format != TARN_FORMAT_1 && format != TARN_FORMAT_2 && format != TARN_FORMAT_3) {
      tarn::failInvalid("no such format");
    }
    w.format = format;
    return TARN_OK;
  });
}

int tarn_writer_set_threads(tarn_handle* t, int threads) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::writerOf(h);
    if (w.context || w.segments) tarn::failInvalid("the threads are set before the first entry");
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
    tarn::writeArchiveHeader(*w.archive, tarn::lib::versionOf(w.format));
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
    if (h.writer->format == TARN_FORMAT_3) {
      return tarn::lib::keepForTheClose(*h.writer, name, path, std::move(file), byte);
    }
    return tarn::lib::addOne(h, name, std::move(file), byte, std::nullopt);
  });
}

int tarn_writer_add_buffer(tarn_handle* t, const char* name, const void* data, size_t n, int mode) {
  return guarded(t, [&](tarn_handle& h) {
    tarn::lib::openWriter(h);
    const std::uint8_t byte = tarn::lib::modeByte(mode);
    tarn::lib::checkName(name);
    if (data == nullptr && n > 0) tarn::failInvalid("no data");
    // Format 3 reads it at the close, twice: a copy, as the caller's bytes are theirs after the
    // call.
    Writer& w = *h.writer;
    if (w.format == TARN_FORMAT_3) {
      const tarn::EntryAttributes attributes =
          w.attributes ? *w.attributes : tarn::lib::bufferAttributes();
      w.attributes.reset();  // they were the entry's
      tarn::lib::addedFiles(w).addBytes(
          name, byte, n == 0 ? std::string() : std::string(static_cast<const char*>(data), n),
          attributes);
      return static_cast<int>(TARN_OK);
    }
    return tarn::lib::addOne(h, name, tarn::memorySource(data, n), byte,
                             tarn::lib::bufferAttributes());
  });
}

int tarn_writer_set_attributes(tarn_handle* t, unsigned permissions, int64_t mtime,
                               int32_t mtime_nsec) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::openWriter(h);
    if (permissions > 07777) tarn::failInvalid("permission bits above 07777");
    if (mtime_nsec < 0 || mtime_nsec >= 1000000000) {
      tarn::failInvalid("nanoseconds outside 0 to 999999999");
    }
    if (w.format == TARN_FORMAT_1) {
      tarn::lib::failNoAttributes();
    }
    w.attributes =
        tarn::EntryAttributes{permissions, mtime, static_cast<std::uint32_t>(mtime_nsec)};
    return TARN_OK;
  });
}

int tarn_writer_add_paths(tarn_handle* t, const char* const* paths, const int* modes,
                          size_t count) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::openWriter(h);
    if (count > 0 && (paths == nullptr || modes == nullptr)) tarn::failInvalid("no paths");
    std::vector<tarn::AddOperand> operands;
    operands.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (paths[i] == nullptr) tarn::failInvalid("a null path");
      operands.push_back({paths[i], tarn::lib::modeByte(modes[i])});
    }
    if (w.format == TARN_FORMAT_3) {
      // Kept for the close, with the paths it walks.
      w.operands.push_back(std::make_unique<std::vector<tarn::AddOperand>>(std::move(operands)));
      w.sources.push_back(
          std::make_unique<tarn::InputWalk>(*w.operands.back(), w.onDisk ? &w.place : nullptr));
      return TARN_OK;
    }
    tarn::InputWalk walk(operands, w.onDisk ? &w.place : nullptr);
    tarn::lib::add(h, walk);
    return TARN_OK;
  });
}

int tarn_writer_close(tarn_handle* t, int64_t* archive_size) {
  return guarded(t, [&](tarn_handle& h) {
    Writer& w = tarn::lib::openWriter(h);
    if (w.context) w.context->compressor().finish();
    bool everyFile = true;
    if (w.format == TARN_FORMAT_2) {
      tarn::lib::segmentsOf(h, w).finish();
      w.segments.reset();
    } else if (w.format == TARN_FORMAT_3) {
      tarn::lib::Sources all(w.sources);
      everyFile = tarn::addFormat3(all, *w.archive, h.session, tarn::lib::threadsOf(w),
                                   tarn::kStreamSegmentBytes, h.sizes);
      w.sources.clear();
    }
    const std::uint8_t version = tarn::lib::versionOf(w.format);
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
    return everyFile ? TARN_OK : TARN_PARTIAL;
  });
}

}  // extern "C"
