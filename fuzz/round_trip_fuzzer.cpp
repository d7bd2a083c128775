// Property: files archived in memory, each stored or compressed with the one model of the run,
// come back byte for byte when extracted with a fresh model, and the listing's sizes agree with
// the files and with the archive; in format 2, for inputs whose first byte has bit 6 set, the
// archive tests whole and lists the files; in format 3, for those with bit 7 set, it tests whole
// and its catalogue and segments give the files back. The files are compressed on as many threads
// as the input asks, through one pipeline run for all of them, and extracted by the serial path: a
// pipeline that predicted one bit otherwise than the serial model would fails the round trip.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "archive/add.h"
#include "archive/extract.h"
#include "archive/format.h"
#include "archive/format2/add_segments.h"
#include "archive/format2/read_segments.h"
#include "archive/format2/segments.h"
#include "archive/format3/add_format3.h"
#include "archive/format3/read_format3.h"
#include "archive/list.h"
#include "common/block_format.h"
#include "fuzz_support.h"
#include "model/context_predictor.h"
#include "model/predictor_pipeline.h"

using namespace tarn;

namespace {

struct File {
  std::string name;
  std::string content;
  std::uint8_t mode;
};

struct Input {
  std::vector<File> files;
  int threads;
};

// One input in sixteen, by a hash of all its bytes, is compressed on 2 to 7 threads (its second
// byte picks how many), the others on one: under the sanitizers a thread costs about half a
// millisecond to start and end, more than a serial input in all. Chosen by the second byte alone,
// the share was the corpus's: the inputs that reach the pipeline's code are kept for it and their
// mutants keep that byte, so half of the working corpus was threaded. By the hash, a mutant is
// threaded one time in sixteen whatever its parent, and every thread count and input shape still
// reaches the pipeline (2026-12-24, one process for 40 s from a working corpus half threaded: 449
// and 482 -> 648 and 697 inputs a second, the same coverage; docs/performance.md).
int threadsOf(const std::uint8_t* data, std::size_t size) {
  // FNV-1a, whose top bits are the well mixed ones.
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if (hash >> 28 != 0 || size < 2) return 1;
  return 2 + data[1] % (PredictorPipeline::kMaxThreads - 1);
}

// The bytes of an input that count: the first kMaxSerialInput of one coded on one thread, the
// first kMaxThreadedInput of one coded on threads, so that its pipeline run takes more than one
// batch (PredictorPipeline::Batch::kBytes, 2048). Longer inputs are cut whatever libFuzzer's
// -max_len: compressing and extracting cost about 2 us a byte here, and from the checked-in
// corpus, whose largest seeds have 3001 and 5001 bytes, libFuzzer grew its inputs to those
// (2027-01-03, one process for 60 s from fuzz/corpus/round_trip, three pairs taking turns,
// medians: 453 -> 615 inputs a second; docs/performance.md).
constexpr std::size_t kMaxSerialInput = 512;
constexpr std::size_t kMaxThreadedInput = 3072;

// The first byte chooses the number of files (1 to 4) and their modes, the second the threads
// that compress them if the input is one that gets threads; the rest is their content, split
// evenly.
Input splitInput(const std::uint8_t* data, std::size_t size, int threads) {
  const int control = size > 0 ? data[0] : 0;
  const std::size_t skip = std::min<std::size_t>(size, 2);
  const std::string rest(reinterpret_cast<const char*>(data) + skip, size - skip);
  const int count = 1 + (control & 3);
  std::vector<File> files;
  for (int i = 0; i < count; ++i) {
    const std::size_t begin = rest.size() * i / count;
    const std::size_t end = rest.size() * (i + 1) / count;
    files.push_back({"file" + std::to_string(i), rest.substr(begin, end - begin),
                     (control >> (2 + i)) & 1 ? kStoredMode : kCompressedMode});
  }
  return {std::move(files), threads};
}

// The steps that add `files`, in order.
StepList stepsOf(const std::vector<File>& files) {
  std::vector<AddStep> steps;
  for (const File& file : files) {
    AddStep& step = steps.emplace_back();
    step.kind = AddStep::Kind::entry;
    step.name = file.name;
    step.mode = file.mode;
    step.input.emplace(fuzz::memoryReader(
        reinterpret_cast<const std::uint8_t*>(file.content.data()), file.content.size()));
  }
  return StepList(std::move(steps));
}

std::string writeArchive(const std::vector<File>& files, int threads) {
  fuzz::MemoryFile archiveFile;
  {
    ByteWriter archive(archiveFile.release(), "archive");
    writeArchiveHeader(archive);
    LazyModel model(fuzz::kModelSizes);
    Session session;
    // With threads, the pipeline takes over from the first compressed file, however small.
    AddContext context(archive, model, session, threads, 0);
    StepList source = stepsOf(files);
    addInputs(source, context);
    context.compressor().finish();
    archive.close();
  }
  return archiveFile.contents();
}

// Format 2 of the same files, in segments of 200 bytes, so that files go on across them, each
// segment coded on the threads as a -p codes it.
std::string writeSegments(const std::vector<File>& files, int threads) {
  fuzz::MemoryFile archiveFile;
  {
    ByteWriter archive(archiveFile.release(), "archive");
    writeArchiveHeader(archive, kFormatVersion2);
    StepList source = stepsOf(files);
    Session session;
    addSegments(source, archive, session, threads, 200, fuzz::kModelSizes);
    archive.close();
  }
  return archiveFile.contents();
}

// Format 2's archive of the files is whole when tested, and its listing names them with their
// sizes.
void checkSegments(const std::vector<File>& files, int threads) {
  const std::string bytes = writeSegments(files, threads);
  const auto* archiveData = reinterpret_cast<const std::uint8_t*>(bytes.data());
  {
    ByteReader archive = fuzz::memoryReader(archiveData, bytes.size());
    FUZZ_ASSERT(readHeader(archive) == kFormatVersion2);
    NoFolder none;
    Session session;
    FUZZ_ASSERT(readSegments(archive, static_cast<std::int64_t>(bytes.size()), {}, none, session,
                             threads, {fuzz::kModelSizes})
                    .whole);
  }
  ByteReader archive = fuzz::memoryReader(archiveData, bytes.size());
  FUZZ_ASSERT(readHeader(archive) == kFormatVersion2);
  std::size_t index = 0;
  const Listing listing =
      walkSegments(archive, static_cast<std::int64_t>(bytes.size()), [&](const ListedEntry& entry) {
        FUZZ_ASSERT(index < files.size());
        FUZZ_ASSERT(entry.name == files[index].name);
        FUZZ_ASSERT(entry.mode == files[index].mode);
        FUZZ_ASSERT(entry.dataSize == static_cast<double>(files[index].content.size()));
        ++index;
      });
  FUZZ_ASSERT(index == files.size());
  FUZZ_ASSERT(listing.archiveSize == static_cast<double>(bytes.size()));
}

// Format 3 of the same files, in segments of 200 bytes: whole when tested, and its catalogue
// names the files in order, whose runs of the decoded segments give their bytes.
void checkFormat3(const std::vector<File>& files, int threads) {
  fuzz::MemoryFile archiveFile;
  {
    ByteWriter out(archiveFile.release(), "archive");
    writeArchiveHeader(out, kFormatVersion3);
    StepList source = stepsOf(files);
    Session session;
    FUZZ_ASSERT(addFormat3(source, out, session, threads, 200, fuzz::kModelSizes));
    out.close();
  }
  const std::string bytes = archiveFile.contents();
  const auto* archiveData = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto size = static_cast<std::int64_t>(bytes.size());
  {
    ByteReader archive = fuzz::memoryReader(archiveData, bytes.size());
    FUZZ_ASSERT(readHeader(archive) == kFormatVersion3);
    NoFolder none;
    Session session;
    FUZZ_ASSERT(readFormat3(archive, size, {}, none, session, threads, {fuzz::kModelSizes}).whole);
  }
  ByteReader archive = fuzz::memoryReader(archiveData, bytes.size());
  LazyModel model(fuzz::kModelSizes);
  const Format3Layout layout = readCatalogue(archive, size, model);
  std::string stream;
  for (std::size_t s = 0; s < layout.segmentAt.size(); ++s) {
    const auto at = static_cast<std::size_t>(layout.segmentAt[s]) + kRecordSize;
    const std::vector<std::uint8_t> body(
        archiveData + at, archiveData + at + layout.catalogue.segments[s].bodyLength);
    model.renew(static_cast<std::int64_t>(body.size()));
    const auto decoded =
        decodeStreamBody(body, layout.catalogue.segments[s].streamBytes, model.get());
    FUZZ_ASSERT(decoded.has_value());
    stream.append(decoded->begin(), decoded->end());
  }
  FUZZ_ASSERT(layout.catalogue.entries.size() == files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CatalogueEntry& entry = layout.catalogue.entries[i];
    FUZZ_ASSERT(entry.name == files[i].name && entry.mode == files[i].mode);
    std::string content;
    for (const StreamRun& run : entry.runs) {
      content +=
          stream.substr(static_cast<std::size_t>(run.offset), static_cast<std::size_t>(run.length));
    }
    FUZZ_ASSERT(content == files[i].content);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The threads by every byte given, so that a seed keeps its share; then the bytes that count.
  const int threads = threadsOf(data, size);
  size = std::min(size, threads > 1 ? kMaxThreadedInput : kMaxSerialInput);
  const Input input = splitInput(data, size, threads);
  const std::vector<File>& files = input.files;
  // Bit 7 of the first byte, which chooses nothing else: format 3; else bit 6: format 2.
  if (size > 0 && (data[0] & 0x80) != 0) {
    checkFormat3(files, input.threads);
    return 0;
  }
  if (size > 0 && (data[0] & 0x40) != 0) {
    checkSegments(files, input.threads);
    return 0;
  }
  const std::string bytes = writeArchive(files, input.threads);
  const auto* archiveData = reinterpret_cast<const std::uint8_t*>(bytes.data());

  fuzz::MemoryFolder folder;
  {
    ByteReader archive = fuzz::memoryReader(archiveData, bytes.size());
    FUZZ_ASSERT(checkHeader(archive));
    LazyModel model(fuzz::kModelSizes);
    Session session;
    extractEntries(archive, {}, folder, model, session);
  }
  FUZZ_ASSERT(folder.files.size() == files.size());
  for (const File& file : files)
    FUZZ_ASSERT(folder.files.at(file.name)->contents() == file.content);

  ByteReader archive = fuzz::memoryReader(archiveData, bytes.size());
  FUZZ_ASSERT(checkHeader(archive));
  std::size_t index = 0;
  const Listing listing = walkEntries(archive, [&](const ListedEntry& entry) {
    FUZZ_ASSERT(index < files.size());
    FUZZ_ASSERT(entry.name == files[index].name);
    FUZZ_ASSERT(entry.mode == files[index].mode);
    FUZZ_ASSERT(entry.dataSize == static_cast<double>(files[index].content.size()));
    ++index;
  });
  FUZZ_ASSERT(index == files.size());
  FUZZ_ASSERT(!listing.cut);
  FUZZ_ASSERT(listing.archiveSize == static_cast<double>(bytes.size()));
  return 0;
}
