// Micro-benchmarks of the per-bit path: the model alone, and the model driving the coder in both
// directions. Inputs are seeded; every model is built (and warmed) outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "coder/binary_coder.h"
#include "coder/block_stream.h"
#include "model/context_predictor.h"

namespace tarn {
namespace {

// Text-like input: words from a small vocabulary, as in the tests.
std::string seededText(std::size_t size) {
  static const char* const kWords[] = {"the",   "archive", "model", "of",    "bits",   "and",
                                       "mixer", "context", "a",     "table", "learns", "to",
                                       "file",  "block",   "is",    "every", "byte",   "in"};
  std::mt19937 random(42);
  std::string text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
    text += random() % 12 == 0 ? ".\n" : " ";
  }
  text.resize(size);
  return text;
}

const std::string& input() {
  static const std::string text = seededText(1 << 20);
  return text;
}

// A writer that drops what it is given, as the timed loops only care for the coding.
ByteWriter discardingWriter() {
  return ByteWriter(std::fopen("/dev/null", "wb"), "cannot write %s\n", "/dev/null");
}

// Sends tarn's progress lines to /dev/null while it lives; the benchmark's own report is
// written by the C++ streams, which this leaves alone.
class QuietProgress {
 public:
  QuietProgress() : saved_(stdout) { stdout = std::fopen("/dev/null", "w"); }
  ~QuietProgress() {
    std::fclose(stdout);
    stdout = saved_;
  }

 private:
  std::FILE* saved_;
};

void BM_PredictorUpdate(benchmark::State& state) {
  ContextPredictor model;
  const std::string& text = input();
  std::size_t at = 0;
  int sink = 0;
  for (auto _ : state) {
    const auto byte = static_cast<unsigned char>(text[at]);
    at = (at + 1) % text.size();
    for (int n = 7; n >= 0; --n) {
      model.update((byte >> n) & 1);
      sink += model.probability();
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PredictorUpdate);

void BM_CoderEncode(benchmark::State& state) {
  ContextPredictor model;
  BlockBuffer buffer;
  ByteWriter out = discardingWriter();
  const std::string& text = input();
  {
    QuietProgress quiet;
    BinaryCoder<CoderMode::compress, ByteWriter> coder(out, buffer);
    std::size_t at = 0;
    for (auto _ : state) {
      const auto byte = static_cast<unsigned char>(text[at]);
      at = (at + 1) % text.size();
      coder.countByte();
      for (int n = 7; n >= 0; --n) coder.codeBit(model, (byte >> n) & 1);
      if (coder.blockFull()) coder.flushBlock();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CoderEncode);

// Decodes blocks that a model in the same state encoded: each iteration decodes the whole
// compressed input with a fresh model, built outside the timing.
void BM_CoderDecode(benchmark::State& state) {
  const std::string text = input().substr(0, 1 << 18);
  std::string archive;
  {
    char* data = nullptr;
    std::size_t size = 0;
    ByteWriter out(open_memstream(&data, &size), "cannot write %s\n", "memory");
    std::FILE* const in = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    ByteReader reader(in);
    LazyModel model;
    Compressor compressor(model, 1);
    {
      QuietProgress quiet;
      compressFile(reader, out, compressor);
    }
    out.close();
    archive.assign(data, size);
    std::free(data);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto model = std::make_unique<LazyModel>();
    model->get();
    ByteReader reader(fmemopen(archive.data(), archive.size(), "rb"));
    ByteWriter out = discardingWriter();
    state.ResumeTiming();
    while (reader.get() == 0 && reader.get() == 'c') decompressBlock(reader, &out, *model);
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CoderDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
