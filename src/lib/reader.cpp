// The reader's calls of tarn.h: entries listed from their block headers, read by decoding their
// blocks on demand, or extracted all at once as `tarn x` does.
#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "archive/extract.h"
#include "archive/format.h"
#include "archive/format2/read_segments.h"
#include "archive/format2/segments.h"
#include "common/block_format.h"
#include "common/cores.h"
#include "common/crc32c.h"
#include "lib/callback_stream.h"
#include "lib/handle.h"

namespace tarn::lib {

namespace {

// Opens an archive from a path, memory or callbacks, then hands out its entries one by one or
// reads it whole in one pass. The three opens meet in open(), which settles the format. In format
// 1 one model runs through the archive, so compressed blocks that the caller skips are owed and
// decoded before the next one begins. In format 2 each segment has its own model, and only earlier
// parts of the same segment must be decoded first. A full extraction or test needs a reader that
// has not begun, and uses it up.
Reader& readerOf(tarn_handle& t) {
  if (t.kind != tarn_handle::Kind::reader)
    failInvalid("a writer's handle given to a reader's call");
  return *t.reader;
}

Reader& openReader(tarn_handle& t) {
  Reader& r = readerOf(t);
  if (r.state != Reader::State::open) failInvalid("the reader is not open, or has extracted");
  return r;
}

// Takes the archive that `file` reads, named `path` for messages, of `size` bytes if known.
void open(tarn_handle& t, std::unique_ptr<ByteSource> file, const std::string& path,
          std::int64_t size) {
  Reader& r = *t.reader;
  ByteReader archive(std::move(file));
  const int version = checkArchive(archive, path);
  r.format = version == kFormatVersion3   ? TARN_FORMAT_3
             : version == kFormatVersion2 ? TARN_FORMAT_2
                                          : TARN_FORMAT_1;
  r.archive.emplace(std::move(archive));
  r.path = path;
  r.size = size >= 0 ? size : r.archive->fileSize();
  r.seekable = r.archive->seekable();
  r.walk.emplace(*r.archive);
  t.session.trackArchive(&*r.archive, r.size);
  // Known before any byte is decoded: an archive of more than a small job has the model's tables
  // start on huge pages, as most of it is compressed bytes, fewer than what they decode to.
  t.model.expectBytes(r.size);
  r.state = Reader::State::open;
}

void seekTo(Reader& r, std::int64_t offset) {
  if (!r.archive->seek(offset)) throw Failure{TARN_E_READ, errno != 0 ? errno : ESPIPE};
}

// The model learns every compressed block it owes, in order, so that it stands where the
// blocks after them were coded.
void payOwed(tarn_handle& t, Reader& r) {
  for (const BlockPlace& block : r.owed) {
    checkCompressedSizes(block.usize, block.csize, block.payload);
    seekTo(r, block.payload);
    BlockDecoder decoder(*r.archive, block.usize, block.csize);
    // No output is taken: only the state in which these bytes leave the model is wanted.
    decoder.decode(nullptr, block.usize, t.model.get(), t.session);
  }
  r.owed.clear();
}

// Moves on to the entry's next block; false after its last.
bool beginBlock(tarn_handle& t, Reader& r) {
  if (r.nextBlock == r.blocks.size()) return false;
  // Counts as begun from here on: leaveEntry() owes only the blocks from nextBlock onwards and
  // finishes this one through its decoder.
  const BlockPlace& block = r.blocks[r.nextBlock++];
  r.atWalk = false;
  if (block.mode == kCompressedMode) {
    checkCompressedSizes(block.usize, block.csize, block.payload);
    // Debts come first: they lie earlier in the archive, and decoding them moves both the model
    // and the file position, so the seek to this block has to follow.
    payOwed(t, r);
    seekTo(r, block.payload);
    r.decoder = std::make_unique<BlockDecoder>(*r.archive, block.usize, block.csize);
  } else {
    seekTo(r, block.payload);
    // A stored block is copied by its csize and does not touch the model, so nothing owed need be
    // paid for it. A usize that differs is reported, not refused.
    r.storedLeft = block.csize;
    if (block.usize != block.csize) {
      tarn_event event{};
      event.type = TARN_EVENT_STORED_SIZES;
      event.bytes_in = block.usize;
      event.bytes_out = block.csize;
      t.session.report(event);
    }
  }
  return true;
}

// Leaves the current entry: the rest of a block being decoded is decoded now, the compressed
// blocks not begun are owed to the model.
void leaveEntry(tarn_handle& t, Reader& r) {
  // A block already begun cannot be owed, as the model has learnt part of it. With compressed
  // blocks A, B and C and the reading stopped inside A, the rest of A is decoded here, and B and C
  // are owed.
  if (r.decoder && r.decoder->remaining() > 0) {
    r.decoder->decode(nullptr, r.decoder->remaining(), t.model.get(), t.session);
  }
  r.decoder.reset();
  r.storedLeft = 0;
  for (; r.nextBlock < r.blocks.size(); ++r.nextBlock) {
    if (r.blocks[r.nextBlock].mode == kCompressedMode) r.owed.push_back(r.blocks[r.nextBlock]);
  }
  r.inEntry = false;
}

// Format 2's next entry, from the listing walked at the first call.
int nextSegmented(tarn_handle& t, Reader& r, tarn_entry& e) {
  if (!r.walked) {
    r.walked = true;
    try {
      walkSegments(
          *r.archive, r.size, [&](const ListedEntry& entry) { r.listed.push_back(entry); },
          &r.places);
    } catch (const Failure& failure) {
      r.walkFailure = failure;
    }
    // The archive read to its end record, or to the damage, also where it holds no entry.
    t.session.poll();
  }
  if (r.nextListed == r.listed.size()) {
    if (r.walkFailure) throw *r.walkFailure;
    return TARN_EOF;
  }
  t.session.poll();
  const ListedEntry& entry = r.listed[r.nextListed++];
  r.current = &entry;
  r.nextPart = 0;
  if (r.segment) r.segment->reading = false;
  e.name = entry.name.c_str();
  e.size = static_cast<std::int64_t>(entry.dataSize);
  e.packed = static_cast<std::int64_t>(entry.archiveSize);
  e.mode = entry.mode;
  return TARN_OK;
}

// Damage found while reading format 2's segment `index`, which is named by where it begins.
[[noreturn]] void failSegment(const Reader& r, std::uint32_t index, int damage) {
  Failure failure{TARN_E_CORRUPT, 0, {}, r.places[index].body - kRecordSize};
  failure.damage = damage;
  failure.segment = index;
  throw failure;
}

// Format 2: segment `index` in memory, its body checked and laid out, with a fresh model.
void loadSegment(tarn_handle& t, Reader& r, std::uint32_t index) {
  const SegmentPlace& place = r.places[index];
  r.segment.reset();
  auto s = std::make_unique<Reader::Segment>();
  s->index = index;
  s->model = LazyModel(t.sizes);
  seekTo(r, place.body);
  r.atWalk = false;
  s->body.resize(place.length);
  if (r.archive->read(s->body.data(), s->body.size()) < s->body.size()) failTruncated();
  if (crc32c(s->body.data(), s->body.size()) != place.crc) failSegment(r, index, TARN_DAMAGE_BODY);
  ByteReader body(memorySource(s->body.data(), s->body.size()));
  s->layout = readBodyLayout(body, static_cast<std::int64_t>(s->body.size()), place.continuedAt);
  if (s->layout.fault != 0) failSegment(r, index, s->layout.fault);
  r.segment = std::move(s);
}

// Decodes, without output, what is left of a compressed block being decoded.
void finishBlock(const Reader& r, Reader::Segment& s) {
  if (s.decoder && s.decoder->remaining() > 0) {
    bool sound = true;
    s.decoder->decode(nullptr, s.decoder->remaining(), s.model.get(), sound);
    // Damage in data that nobody asked for still fails the call: the model after it would be wrong
    // for the parts that follow.
    if (!sound) failSegment(r, s.index, TARN_DAMAGE_DECODE);
  }
  s.decoder.reset();
  s.storedLeft = 0;
}

// Has the segment's model learn every compressed block before part `target`, so that the part's
// first block decodes as it was coded.
void advanceTo(const Reader& r, Reader::Segment& s, std::size_t target) {
  // If part 2 was left halfway and the target is 5, the rest of part 2 and all of parts 3 and 4
  // are decoded. s.block is already past a block that was begun, so once finishBlock() is done the
  // inner loop takes up the next one.
  while (s.part < target) {
    finishBlock(r, s);
    const BodyPart& part = s.layout.parts[s.part];
    for (; s.block < part.blocks.size(); ++s.block) {
      const BodyBlock& block = part.blocks[s.block];
      if (part.mode != kCompressedMode) continue;
      SegmentBlockDecoder decoder(s.body.data() + block.at, block.usize, block.csize);
      bool sound = true;
      decoder.decode(nullptr, block.usize, s.model.get(), sound);
      if (!sound) failSegment(r, s.index, TARN_DAMAGE_DECODE);
    }
    ++s.part;
    s.block = 0;
  }
}

// Format 2: up to `wanted` bytes of the current entry to `out`.
std::size_t readSegmented(tarn_handle& t, Reader& r, std::uint8_t* out, std::size_t wanted) {
  std::size_t done = 0;
  // Each turn does one step: bytes from the decoder, bytes of a stored block, the start of the
  // next block, or the move to the next part.
  while (done < wanted) {
    Reader::Segment* s = r.segment.get();
    if (s != nullptr && s->reading) {
      if (s->decoder && s->decoder->remaining() > 0) {
        // One decoding call is asked for at most 1 << 20, or 1,048,576, bytes, which fits its
        // 32-bit count. For 3,000,000 wanted that takes at least three turns, the last for 902,848
        // if the first two come back full.
        const auto piece = static_cast<std::int32_t>(std::min<std::size_t>(wanted - done, 1 << 20));
        bool sound = true;
        const std::int32_t got = s->decoder->decode(out + done, piece, s->model.get(), sound);
        if (!sound) failSegment(r, s->index, TARN_DAMAGE_DECODE);
        done += static_cast<std::size_t>(got);
        t.session.countProgress(got);
        continue;
      }
      if (s->storedLeft > 0) {
        const std::size_t piece =
            std::min<std::size_t>(wanted - done, static_cast<std::size_t>(s->storedLeft));
        std::copy_n(s->body.data() + s->storedAt, piece, out + done);
        s->storedAt += static_cast<std::int64_t>(piece);
        s->storedLeft -= static_cast<std::int64_t>(piece);
        done += piece;
        continue;
      }
      s->decoder.reset();
      const BodyPart& part = s->layout.parts[s->part];
      if (s->block < part.blocks.size()) {
        const BodyBlock& block = part.blocks[s->block++];
        if (part.mode == kCompressedMode) {
          s->decoder = std::make_unique<SegmentBlockDecoder>(s->body.data() + block.at, block.usize,
                                                             block.csize);
        } else {
          s->storedAt = block.at;
          s->storedLeft = block.csize;
        }
        continue;
      }
      // The part is read: the entry goes on in its next part, if it has one.
      s->reading = false;
      // The segment's place moves on with the entry's, so that advanceTo() has nothing to decode
      // again when the next part wanted follows directly.
      ++s->part;
      s->block = 0;
      ++r.nextPart;
    }
    if (r.nextPart == r.current->parts.size()) break;
    const PartPlace& place = r.current->parts[r.nextPart];
    // An entry can run over several segments. If its first part was in segment 3 and its next is
    // in segment 4, the index differs here and segment 4 is loaded with a model of its own.
    if (r.segment == nullptr || r.segment->index != place.segment) loadSegment(t, r, place.segment);
    advanceTo(r, *r.segment, place.part);
    r.segment->reading = true;
  }
  return done;
}

// Format 3 is found from its end, which a stream cannot seek to: a source of callbacks, which
// tells no size, is read to its end once to learn it, and the reader goes back to where it stood.
void findFormat3End(Reader& r) {
  if (!r.seekable)
    throw Failure{TARN_E_UNSUPPORTED, 0, r.path, -1, 0, 0, 0, "format 3 from a stream"};
  if (r.size >= 0) return;
  const std::int64_t from = r.archive->position();
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  std::int64_t size = from;
  while (const std::size_t n = r.archive->read(buffer.data(), buffer.size())) {
    size += static_cast<std::int64_t>(n);
  }
  if (r.archive->failed()) throw Failure{TARN_E_READ, r.archive->error()};
  seekTo(r, from);
  r.size = size;
}

// Format 3's next entry, from the catalogue read at the first call.
int nextCatalogued(tarn_handle& t, Reader& r, tarn_entry& e) {
  if (!r.layout) {
    findFormat3End(r);
    r.atWalk = false;
    r.layout = readCatalogue(*r.archive, r.size, t.model);
  }
  const std::vector<CatalogueEntry>& entries = r.layout->catalogue.entries;
  if (r.nextCatalogued == entries.size()) return TARN_EOF;
  t.session.poll();
  const CatalogueEntry& entry = entries[r.nextCatalogued++];
  r.catalogued = &entry;
  r.run = 0;
  r.inRun = 0;
  e.name = entry.name.c_str();
  e.size = entry.size();
  e.packed = 0;  // its bytes may be any other entry's too
  e.mode = entry.mode;
  return TARN_OK;
}

// Damage found in format 3's segment `index`.
[[noreturn]] void failStreamSegment(const Reader& r, std::size_t index, int damage) {
  Failure failure{TARN_E_CORRUPT, 0, {}, r.layout->segmentAt[index]};
  failure.damage = damage;
  failure.segment = static_cast<std::int64_t>(index);
  throw failure;
}

// Format 3: segment `index` decoded into memory, its header and body checked, as the last of
// the decoded segments.
const std::vector<std::uint8_t>& decodedStreamSegment(tarn_handle& t, Reader& r,
                                                      std::size_t index) {
  std::vector<Reader::DecodedSegment>& decoded = r.decoded;
  const auto found =
      std::find_if(decoded.begin(), decoded.end(),
                   [&](const Reader::DecodedSegment& d) { return d.index == index; });
  if (found != decoded.end()) {
    std::rotate(found, found + 1, decoded.end());
    return decoded.back().bytes;
  }
  const Format3Layout& layout = *r.layout;
  const std::uint64_t streamBytes = layout.catalogue.segments[index].streamBytes;
  std::uint64_t kept = streamBytes;
  for (const Reader::DecodedSegment& d : decoded) kept += d.bytes.size();
  while (!decoded.empty() && kept > Reader::kDecodedSegmentsBytes) {
    kept -= decoded.front().bytes.size();
    decoded.erase(decoded.begin());
  }
  std::vector<std::uint8_t> body;
  const int damage = readStreamSegment(*r.archive, layout, index, body);
  if (damage != 0) failStreamSegment(r, index, damage);
  t.model.renew(static_cast<std::int64_t>(streamBytes));
  std::optional<std::vector<std::uint8_t>> bytes =
      decodeStreamBody(body, streamBytes, t.model.get());
  if (!bytes) failStreamSegment(r, index, TARN_DAMAGE_DECODE);
  decoded.push_back({index, std::move(*bytes)});
  return decoded.back().bytes;
}

// Format 3: up to `wanted` bytes of the current entry to `out`, from its runs.
std::size_t readCatalogued(tarn_handle& t, Reader& r, std::uint8_t* out, std::size_t wanted) {
  const Format3Layout& layout = *r.layout;
  std::size_t done = 0;
  while (done < wanted && r.run < r.catalogued->runs.size()) {
    const StreamRun& run = r.catalogued->runs[r.run];
    const auto at = static_cast<std::uint64_t>(run.offset + r.inRun);
    const std::size_t index = layout.segmentOf(at);
    const std::vector<std::uint8_t>& stream = decodedStreamSegment(t, r, index);
    const std::uint64_t inSegment = at - layout.streamAt[index];
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>({wanted - done, static_cast<std::uint64_t>(run.length - r.inRun),
                                 stream.size() - inSegment}));
    std::copy_n(stream.data() + inSegment, n, out + done);
    done += n;
    r.inRun += static_cast<std::int64_t>(n);
    if (r.inRun == run.length) {
      ++r.run;
      r.inRun = 0;
    }
  }
  return done;
}

// Every entry into `folder`, or tested when it writes nothing.
int readAll(tarn_handle& t, Reader& r, std::span<const std::string> names, OutputFolder& folder) {
  if (r.format == TARN_FORMAT_3) findFormat3End(r);
  r.state = Reader::State::extracted;
  if (r.format != TARN_FORMAT_1) {
    const int threads = r.threads > 0 ? r.threads : usableCores();
    const ExtractOutcome outcome =
        r.format == TARN_FORMAT_3
            ? readFormat3(*r.archive, r.size, names, folder, t.session, threads, {t.sizes})
            : readSegments(*r.archive, r.size, names, folder, t.session, threads, {t.sizes});
    if (!outcome.whole) return TARN_DAMAGED;
    return outcome.everyEntry ? TARN_OK : TARN_PARTIAL;
  }
  const bool everyEntry = extractEntries(*r.archive, names, folder, t.model, t.session);
  return everyEntry ? TARN_OK : TARN_PARTIAL;
}

// A reader that may read all of its archive: freshly opened.
Reader& freshReader(tarn_handle& t) {
  Reader& r = openReader(t);
  // At the end of a format 1 listing inEntry is false and atWalk true again, so only the walk's
  // position shows that reading has begun. Format 2's next() does not use that walk, and is told
  // by `walked`.
  if (r.inEntry || !r.atWalk || r.walk->position() != 0 || r.walked) {
    failInvalid("a reader that has begun to read");
  }
  return r;
}

}  // namespace

}  // namespace tarn::lib

using tarn::lib::guarded;
using tarn::lib::Reader;

extern "C" {

tarn_handle* tarn_reader_new(void) { return tarn::lib::newHandle(tarn_handle::Kind::reader); }

int tarn_reader_open_path(tarn_handle* t, const char* path) {
  return guarded(t, [&](tarn_handle& h) {
    Reader& r = tarn::lib::readerOf(h);
    if (r.state != Reader::State::fresh) tarn::failInvalid("the reader is open already");
    if (path == nullptr) tarn::failInvalid("no path");
    std::unique_ptr<tarn::ByteSource> file = tarn::openFileSource(path);
    if (file == nullptr) throw tarn::Failure{TARN_E_OPEN, errno, path};
    tarn::lib::open(h, std::move(file), path, -1);
    return TARN_OK;
  });
}

int tarn_reader_open_memory(tarn_handle* t, const void* data, size_t n) {
  return guarded(t, [&](tarn_handle& h) {
    Reader& r = tarn::lib::readerOf(h);
    if (r.state != Reader::State::fresh) tarn::failInvalid("the reader is open already");
    if (data == nullptr && n > 0) tarn::failInvalid("no data");
    tarn::lib::open(h, tarn::memorySource(data, n), "", static_cast<std::int64_t>(n));
    return TARN_OK;
  });
}

int tarn_reader_open_callbacks(tarn_handle* t, tarn_read_fn read, tarn_seek_fn seek, void* user) {
  return guarded(t, [&](tarn_handle& h) {
    Reader& r = tarn::lib::readerOf(h);
    if (r.state != Reader::State::fresh) tarn::failInvalid("the reader is open already");
    if (read == nullptr) tarn::failInvalid("no read callback");
    tarn::lib::open(h, tarn::lib::callbackSource(read, seek, user), "", -1);
    return TARN_OK;
  });
}

int tarn_reader_set_threads(tarn_handle* t, int threads) {
  return guarded(t, [&](tarn_handle& h) {
    Reader& r = tarn::lib::readerOf(h);
    if (r.state != Reader::State::fresh) tarn::failInvalid("the threads are set before the open");
    if (threads < 0) tarn::failInvalid("a negative thread count");
    r.threads = threads;
    return TARN_OK;
  });
}

// Does not go through guarded(), so it leaves the recorded error alone and still answers on a dead
// handle. The kind is tested before the reader is touched, which is null in a writer's handle.
int tarn_reader_format(const tarn_handle* t) {
  if (t == nullptr || t->kind != tarn_handle::Kind::reader ||
      t->reader->state == Reader::State::fresh) {
    return TARN_E_INVALID;
  }
  return t->reader->format;
}

int tarn_reader_next(tarn_handle* t, tarn_entry* e) {
  return guarded(t, [&](tarn_handle& h) -> int {
    Reader& r = tarn::lib::openReader(h);
    if (e == nullptr) tarn::failInvalid("no entry to fill");
    if (r.format == TARN_FORMAT_2) return tarn::lib::nextSegmented(h, r, *e);
    if (r.format == TARN_FORMAT_3) return tarn::lib::nextCatalogued(h, r, *e);
    if (r.inEntry) tarn::lib::leaveEntry(h, r);
    if (!r.atWalk) {
      tarn::lib::seekTo(r, r.walk->position());
      r.atWalk = true;
    }
    switch (r.walk->next(r.entry, &r.blocks)) {
      case tarn::HeaderWalk::Step::end:
        return TARN_EOF;
      case tarn::HeaderWalk::Step::cut:
        tarn::failTruncated();
      case tarn::HeaderWalk::Step::entry:
        break;
    }
    h.session.poll();
    r.inEntry = true;
    r.nextBlock = 0;
    e->name = r.entry.name.c_str();
    e->size = static_cast<std::int64_t>(r.entry.dataSize);
    e->packed = static_cast<std::int64_t>(r.entry.archiveSize);
    e->mode = r.entry.mode;
    return TARN_OK;
  });
}

ptrdiff_t tarn_reader_read(tarn_handle* t, void* buf, size_t n) {
  ptrdiff_t done = 0;
  const int code = guarded(t, [&](tarn_handle& h) {
    Reader& r = tarn::lib::openReader(h);
    const bool inEntry = r.format == TARN_FORMAT_2   ? r.current != nullptr
                         : r.format == TARN_FORMAT_3 ? r.catalogued != nullptr
                                                     : r.inEntry;
    if (!inEntry) tarn::failInvalid("no entry: call tarn_reader_next first");
    if (buf == nullptr && n > 0) tarn::failInvalid("no buffer");
    if (!r.seekable) {
      throw tarn::Failure{
          TARN_E_UNSUPPORTED, 0, {}, -1, 0, 0, 0, "reading entries from a source that cannot seek"};
    }
    auto* out = static_cast<std::uint8_t*>(buf);
    // At most what a ptrdiff_t counts, and what one decoding call takes.
    std::size_t wanted = std::min<std::size_t>(n, PTRDIFF_MAX);
    if (r.format == TARN_FORMAT_2) {
      done = static_cast<ptrdiff_t>(tarn::lib::readSegmented(h, r, out, wanted));
      return TARN_OK;
    }
    if (r.format == TARN_FORMAT_3) {
      done = static_cast<ptrdiff_t>(tarn::lib::readCatalogued(h, r, out, wanted));
      return TARN_OK;
    }
    while (wanted > 0) {
      if (r.decoder && r.decoder->remaining() > 0) {
        const auto piece = static_cast<std::int32_t>(std::min<std::size_t>(wanted, 1 << 20));
        const std::int32_t got = r.decoder->decode(out, piece, h.model.get(), h.session);
        out += got;
        done += got;
        wanted -= static_cast<std::size_t>(got);
      } else if (r.storedLeft > 0) {
        const std::size_t piece =
            std::min<std::size_t>(wanted, static_cast<std::size_t>(r.storedLeft));
        const std::size_t got = r.archive->read(out, piece);
        if (got < piece) tarn::failTruncated();
        h.session.countProgress(static_cast<std::int32_t>(got));
        out += got;
        done += static_cast<ptrdiff_t>(got);
        wanted -= got;
        r.storedLeft -= static_cast<std::int64_t>(got);
      } else if (!tarn::lib::beginBlock(h, r)) {
        break;
      }
    }
    return TARN_OK;
  });
  return code < 0 ? code : done;
}

int tarn_reader_extract_all(tarn_handle* t, const char* folder, const char* const* names,
                            size_t name_count) {
  return guarded(t, [&](tarn_handle& h) -> int {
    Reader& r = tarn::lib::freshReader(h);
    if (name_count > 0 && names == nullptr) tarn::failInvalid("no names");
    std::vector<std::string> newNames;
    newNames.reserve(name_count);
    for (std::size_t i = 0; i < name_count; ++i) {
      if (names[i] == nullptr) tarn::failInvalid("a null name");
      newNames.emplace_back(names[i]);
    }
    const std::string path = folder != nullptr ? folder : ".";
    tarn::WorkingFolder output(h.session.unfinished(), path);
    // A folder given that cannot be opened fails the call; the working folder, as tarn x has it,
    // fails each entry instead ("Cannot create file").
    if (folder != nullptr && !output.valid()) {
      throw tarn::Failure{TARN_E_OPEN, output.error(), path};
    }
    return tarn::lib::readAll(h, r, newNames, output);
  });
}

int tarn_reader_test(tarn_handle* t) {
  return guarded(t, [&](tarn_handle& h) {
    Reader& r = tarn::lib::freshReader(h);
    tarn::NoFolder none;
    return tarn::lib::readAll(h, r, {}, none);
  });
}

}  // extern "C"
