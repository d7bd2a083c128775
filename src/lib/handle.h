// The handle behind tarn.h: a writer or a reader, its session, and the error that its last failed
// call left. Every call of tarn.h runs through guarded(), where every exception of the layers
// below stops and becomes a code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/add.h"
#include "archive/added_files.h"
#include "archive/format2/add_segments.h"
#include "archive/format2/read_segments.h"
#include "archive/format2/segments.h"
#include "archive/format3/read_format3.h"
#include "archive/input_walk.h"
#include "archive/list.h"
#include "coder/block_stream.h"
#include "common/byte_stream.h"
#include "common/failure.h"
#include "common/pending_file.h"
#include "common/session.h"
#include "common/tarn_api.h"
#include "model/context_predictor.h"

namespace tarn::lib {

struct Writer {
  int format = TARN_FORMAT_1;
  int threads = 0;  // 0: the default
  enum class State { fresh, open, closed } state = State::fresh;
  bool onDisk = false;  // a file of its own, sealed at the close; else the callback's bytes
  // onDisk: the archive, named only once the close has sealed it.
  std::optional<PendingFile> pending;
  InputWalk::ArchivePlace place{};
  std::optional<ByteWriter> archive;
  std::optional<AddContext> context;
  // Format 2: the segments, from the first add on, which each add reads its inputs into.
  std::unique_ptr<SegmentWriter> segments;
  // Format 3: the sources of every add, planned and written as one run at the close, with the
  // paths they walk; the last of them, if it holds the adds of single files and buffers.
  std::vector<std::unique_ptr<AddSource>> sources;
  std::vector<std::unique_ptr<std::vector<AddOperand>>> operands;
  AddedFiles* added = nullptr;
  // Formats 2 and 3: the permission bits and time of the entry of the next tarn_writer_add_file
  // or tarn_writer_add_buffer, from tarn_writer_set_attributes.
  std::optional<EntryAttributes> attributes;
};

struct Reader {
  enum class State { fresh, open, extracted } state = State::fresh;
  int format = TARN_FORMAT_1;
  int threads = 0;  // format 2's segments decoded at once; 0: the default
  std::optional<ByteReader> archive;
  std::string path;  // the archive's path, for messages
  std::int64_t size = -1;
  bool seekable = false;
  std::optional<HeaderWalk> walk;
  bool atWalk = true;  // the archive stands where the walk left it
  // The entry that next() gave, its blocks, and how far read() has come in them.
  bool inEntry = false;
  ListedEntry entry;
  std::vector<BlockPlace> blocks;
  std::size_t nextBlock = 0;
  std::int64_t storedLeft = 0;
  std::unique_ptr<BlockDecoder> decoder;
  // Compressed blocks of entries that were not read, which the model must learn, in order,
  // before it decodes any later block.
  std::vector<BlockPlace> owed;
  // Format 2: the entries of the listing, walked at the first next(), handed out one by one, and
  // the damage that ended the walk, given after them.
  bool walked = false;
  std::vector<ListedEntry> listed;
  std::size_t nextListed = 0;
  std::optional<Failure> walkFailure;
  std::vector<SegmentPlace> places;
  // Format 2's reading: the entry that next() gave and the next of its parts to read, and the
  // segment in memory, checked, with its own model and how far its parts are decoded.
  const ListedEntry* current = nullptr;
  std::size_t nextPart = 0;
  struct Segment {
    std::uint32_t index = 0;
    std::vector<std::uint8_t> body;
    BodyLayout layout;
    LazyModel model;
    std::size_t part = 0;   // the part being read or decoded
    std::size_t block = 0;  // its next block
    bool reading = false;   // the part is the current entry's, being read
    std::unique_ptr<SegmentBlockDecoder> decoder;
    std::int64_t storedAt = 0;
    std::int64_t storedLeft = 0;
  };
  std::unique_ptr<Segment> segment;
  // Format 3: the catalogue, read at the first next(), the entry it gave and how far read() has
  // come in its runs, and the segments decoded in memory, the one used last at the back. Entries
  // come in the order of their adds and their bytes lie where similar bytes are: consecutive ones
  // may take turns between segments, and decoding a 16 MiB segment for each turn made reading the
  // entries of an archive of 3 segments take seconds an entry. So up to 64 MiB of decoded
  // segments stay, the ones used longest ago going first.
  static constexpr std::uint64_t kDecodedSegmentsBytes = std::uint64_t{64} << 20;
  struct DecodedSegment {
    std::size_t index = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Format3Layout> layout;
  std::size_t nextCatalogued = 0;
  const CatalogueEntry* catalogued = nullptr;
  std::size_t run = 0;
  std::int64_t inRun = 0;
  std::vector<DecodedSegment> decoded;
};

}  // namespace tarn::lib

struct tarn_handle {
  enum class Kind { writer, reader };
  explicit tarn_handle(Kind k) : kind(k) {}

  Kind kind;
  tarn::Session session;
  tarn::ModelSizes sizes;
  tarn::LazyModel model;
  // The error of the last failed call; a dead handle keeps it for every later call.
  bool dead = false;
  tarn::Failure failure{TARN_OK};
  std::string errorText;
  std::unique_ptr<tarn::lib::Writer> writer;
  std::unique_ptr<tarn::lib::Reader> reader;
};

namespace tarn::lib {

// A new writer or reader, or null where there is no memory for one.
tarn_handle* newHandle(tarn_handle::Kind kind) noexcept;

// Records `failure` as the handle's error and, where the handle's state cannot be trusted any
// more, makes it dead: a writer's archive is removed there and then. Returns its code.
int fail(tarn_handle& t, const Failure& failure) noexcept;

// The Failure for the exception being handled, which is not a Failure.
Failure failureOfException() noexcept;

// Runs `call` for the C call on `t`: a dead handle gives its error again, and every exception
// becomes a code.
template <class Call>
int guarded(tarn_handle* t, Call&& call) noexcept {
  if (t == nullptr) return TARN_E_INVALID;
  if (t->dead) return t->failure.code;
  try {
    t->session.checkCancel();  // a cancel between two calls ends the next one
    return call(*t);
  } catch (const Failure& failure) {
    return fail(*t, failure);
  } catch (...) {
    return fail(*t, failureOfException());
  }
}

// The archive's bytes and the model's sizes for tests and the fuzz targets, which reach the
// library's code with small models; call before the handle is opened.
void setModelSizes(tarn_handle* t, const ModelSizes& sizes);

// The attribute calls on a handle of format 1, which keeps no permission bits and no time.
[[noreturn]] void failNoAttributes();

}  // namespace tarn::lib
