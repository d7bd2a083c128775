// Property: any bytes opened as an archive and extracted into memory with a fresh model are
// either extracted or rejected with exit status 1; nothing crashes, hangs or leaks, and no file
// is created outside the output folder.
#include <cstdint>

#include "archive/extract.h"
#include "archive/format.h"
#include "fuzz_support.h"
#include "model/context_predictor.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader archive = fuzz::memoryReader(data, size);
  if (!checkHeader(archive)) return 0;
  fuzz::MemoryFolder folder;
  // A fresh model per input; its tables are untouched pages until used, and go back to the
  // system with it, so an input costs only what it touches.
  LazyModel model(fuzz::kModelSizes);
  try {
    extractEntries(archive, {}, folder, model);
  } catch (const fuzz::ProcessExit& exit) {
    FUZZ_ASSERT(exit.status == 1);
  }
  for (const auto& [path, file] : folder.files) {
    const std::optional<std::string> safe = safeOutputPath(path);
    FUZZ_ASSERT(safe && *safe == path);
  }
  return 0;
}
