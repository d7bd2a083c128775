// Micro-benchmarks of the per-bit path: the model alone, and the model driving the coder in both
// directions. Inputs are seeded; every model is built (and warmed) outside the timed loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coder/binary_coder.h"
#include "coder/block_stream.h"
#include "model/context_predictor.h"
#include "model/predictor_pipeline.h"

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

// A sink that drops what it is given, as the timed loops only care for the coding.
class DiscardingSink final : public ByteSink {
 public:
  int write(const std::uint8_t*, std::size_t) override { return 0; }
};

ByteWriter discardingWriter() { return ByteWriter(std::make_unique<DiscardingSink>(), "nowhere"); }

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
    std::vector<std::uint8_t> bytes;
    ByteWriter out(std::make_unique<MemorySink>(bytes), "memory");
    ByteReader reader(memorySource(text.data(), text.size()));
    LazyModel model;
    Session session;
    Compressor compressor(model, 1, &session);
    compressFile(reader, out, compressor);
    out.close();
    archive.assign(bytes.begin(), bytes.end());
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto model = std::make_unique<LazyModel>();
    model->get();
    ByteReader reader(memorySource(archive.data(), archive.size()));
    ByteWriter out = discardingWriter();
    Session session;
    state.ResumeTiming();
    while (reader.get() == 0 && reader.get() == 'c') decompressBlock(reader, &out, *model, session);
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CoderDecode)->Unit(benchmark::kMillisecond);

// One stage of the compression pipeline on one thread, per bit: the costs by which the pipeline
// splits its stages among threads. The stages before it run outside the timing, on the same
// batch; the input is the file named by TARN_BENCH_INPUT (real data: the tables' cache
// behaviour is most of the difference between stages), else the seeded text.
void BM_PipelineStage(benchmark::State& state) {
  std::string text = input();
  if (const char* path = std::getenv("TARN_BENCH_INPUT")) {
    std::FILE* const file = std::fopen(path, "rb");
    if (file != nullptr) {
      text.clear();
      char buffer[1 << 16];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
      std::fclose(file);
    }
  }
  const auto stage = static_cast<PredictorPipeline::Stage>(state.range(0));
  ContextPredictor model;
  model.expectBytes(1 << 30);  // huge pages, as a long run has
  PredictorPipeline pipeline(model, 2);
  PredictorPipeline::Batch& batch = *pipeline.batches().front();
  std::size_t at = 0;
  std::int32_t prevByte = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t count =
        std::min<std::size_t>(PredictorPipeline::Batch::kBytes, text.size() - at);
    batch.count = static_cast<std::int32_t>(count);
    batch.prevByte = prevByte;
    batch.hugePages = true;
    std::copy_n(text.data() + at, count, batch.bytes.begin());
    prevByte = static_cast<unsigned char>(text[at + count - 1]);
    at = at + count == text.size() ? 0 : at + count;
    for (int s = 0; s < static_cast<int>(stage); ++s) {
      pipeline.runStage(static_cast<PredictorPipeline::Stage>(s), batch);
    }
    state.ResumeTiming();
    pipeline.runStage(stage, batch);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 8 *
                          PredictorPipeline::Batch::kBytes);
}
BENCHMARK(BM_PipelineStage)->DenseRange(0, PredictorPipeline::kStages - 1)->ArgName("stage");

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
