// Format 3's plan on real inputs, for choosing its constants: walks the operands as `tarn a`
// does, plans them, and writes the stored stream and the catalogue's bytes, whose sizes once
// compressed (`tarn a -p` cuts the stream into 16 MiB segments, each with a fresh model) give the
// archive's. Prints what the plan found and the time it took.
//
// plan_study [-n] [-a] [-sN] [-wMIB] STREAM CATALOGUE paths...
//   -n: the walk's order, no sort and no placement; -a: a chunk placed after any chunk, also of
//   its own file (the format: only after another file's);
//   -sN: placed by N shared features at least; -wMIB: the files laid a window of MIB at a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/format3/plan.h"
#include "archive/input_walk.h"
#include "platform/platform.h"

namespace {

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  tarn::Plan::Placement placement = tarn::Plan::Placement::chunks;
  int minShared = 1;
  bool otherFiles = true;
  std::int64_t window = std::int64_t{1} << 60;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (std::strcmp(argv[first], "-n") == 0) placement = tarn::Plan::Placement::none;
    if (std::strcmp(argv[first], "-a") == 0) otherFiles = false;
    if (std::strncmp(argv[first], "-s", 2) == 0) minShared = std::atoi(argv[first] + 2);
    if (std::strncmp(argv[first], "-w", 2) == 0) window = std::atoll(argv[first] + 2) << 20;
  }
  if (argc - first < 3) {
    std::fprintf(stderr, "usage: plan_study [-n] [-a] [-sN] [-wMIB] STREAM CATALOGUE paths...\n");
    return 2;
  }
  std::vector<tarn::AddOperand> operands;
  for (int i = first + 2; i < argc; ++i) operands.push_back({argv[i], 'c'});
  const auto start = std::chrono::steady_clock::now();
  tarn::Plan plan(placement, minShared, otherFiles);
  std::int64_t windowBytes = 0;
  std::vector<std::string> names;
  std::vector<tarn::platform::FileInfo> status;
  std::int64_t input = 0;
  {
    tarn::InputWalk walk(operands, nullptr);
    tarn::AddStep step;
    std::vector<std::uint8_t> buffer(1 << 20);
    while (walk.next(step)) {
      if (step.kind != tarn::AddStep::Kind::entry) continue;
      names.push_back(step.name);
      tarn::platform::infoOf(*step.input->file(), status.emplace_back());
      plan.beginFile(step.name);
      for (;;) {
        const std::size_t n = step.input->read(buffer.data(), buffer.size());
        if (n == 0) break;
        plan.addBytes(buffer.data(), n);
        input += static_cast<std::int64_t>(n);
        windowBytes += static_cast<std::int64_t>(n);
      }
      plan.endFile();
      if (windowBytes >= window) {
        plan.layWindow();
        windowBytes = 0;
      }
    }
  }
  plan.layWindow();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::FILE* stream = std::fopen(argv[first], "wbx");
  if (stream == nullptr) return 1;
  std::vector<std::uint8_t> piece;
  std::uint32_t open = ~0u;
  std::FILE* in = nullptr;
  for (const tarn::StreamPiece& p : plan.pieces()) {
    if (p.file != open) {
      if (in != nullptr) std::fclose(in);
      in = std::fopen(names[p.file].c_str(), "rb");
      open = p.file;
    }
    piece.resize(static_cast<std::size_t>(p.length));
    fseeko(in, p.fileOffset, SEEK_SET);
    if (std::fread(piece.data(), 1, piece.size(), in) != piece.size()) return 1;
    std::fwrite(piece.data(), 1, piece.size(), stream);
  }
  if (in != nullptr) std::fclose(in);
  std::fclose(stream);
  // The catalogue: each entry's name, mode, permissions, time, and runs, each run's start as the
  // distance from the end of the run before it.
  std::string catalogue;
  std::int64_t end = 0;
  std::size_t runs = 0;
  for (std::uint32_t f = 0; f < names.size(); ++f) {
    catalogue += names[f];
    catalogue += '\0';
    catalogue += 'c';
    put(catalogue, status[f].permissions, 2);
    put(catalogue, static_cast<std::uint64_t>(status[f].seconds), 8);
    put(catalogue, status[f].nanoseconds, 4);
    put(catalogue, plan.runs(f).size(), 4);
    for (const tarn::StreamRun& run : plan.runs(f)) {
      put(catalogue, static_cast<std::uint64_t>(run.offset - end), 8);
      put(catalogue, static_cast<std::uint64_t>(run.length), 8);
      end = run.offset + run.length;
    }
    runs += plan.runs(f).size();
  }
  // Extraction in segment order: the most files at once whose bytes lie in more than one segment
  // of 16 MiB and that a reader holds open from their first segment to their last.
  constexpr std::int64_t kSegment = std::int64_t{16} << 20;
  const std::int64_t segments = (plan.streamBytes() + kSegment - 1) / kSegment;
  std::vector<int> spanning(static_cast<std::size_t>(segments) + 1, 0);
  for (std::uint32_t f = 0; f < names.size(); ++f) {
    std::int64_t low = segments;
    std::int64_t high = -1;
    for (const tarn::StreamRun& run : plan.runs(f)) {
      low = std::min(low, run.offset / kSegment);
      high = std::max(high, (run.offset + run.length - 1) / kSegment);
    }
    for (std::int64_t i = low + 1; i <= high; ++i) ++spanning[static_cast<std::size_t>(i)];
  }
  int mostOpen = 0;
  for (const int open : spanning) mostOpen = std::max(mostOpen, open);
  std::FILE* out = std::fopen(argv[first + 1], "wbx");
  if (out == nullptr) return 1;
  std::fwrite(catalogue.data(), 1, catalogue.size(), out);
  std::fclose(out);
  std::printf(
      "files %zu input %lld chunks %lld (%.0f bytes each) stream %lld (%.4f) pieces %zu runs "
      "%zu catalogue %zu plan %.2f s, open across segments %d\n",
      names.size(), static_cast<long long>(input), static_cast<long long>(plan.chunks()),
      plan.chunks() > 0 ? static_cast<double>(plan.streamBytes()) / plan.chunks() : 0.0,
      static_cast<long long>(plan.streamBytes()),
      input > 0 ? static_cast<double>(plan.streamBytes()) / input : 0.0, plan.pieces().size(), runs,
      catalogue.size(), seconds, mostOpen);
  return 0;
}
