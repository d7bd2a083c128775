// What format 3's plan holds in memory, measured on the writer itself: writes ARCHIVE of the paths
// as `tarn a -p` does, through the library, and reads the process's resident memory from the
// system as the planning pass reads its inputs, at the moment the coding pass begins (the plan is
// then complete, laid out, and nothing of the stream is read yet), and at the end. Run it once on
// a large input and once on a small one: the difference of the peaks at the coding pass's start
// is what the plan takes.
//
// plan_memory [-c] ARCHIVE paths...   (-c: compress, as `a -p` does; default: store, which makes
//                                      no model but the catalogue's, and so measures the plan)
// TARN_THREADS sets the threads (default 1).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/tarn_api.h"

namespace {

// A line of /proc/self/status, in kB.
long statusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, std::strlen(key), key) == 0)
      return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

struct Seen {
  bool coding = false;
  long peakAtCoding = 0;
  long residentAtCoding = 0;
  long long read = 0;
  long long stream = 0;
};

int onProgress(void* user, const tarn_progress* progress) {
  Seen& seen = *static_cast<Seen*>(user);
  if (progress->archive_size < 0) {
    seen.read = progress->archive_read;
  } else if (!seen.coding) {
    seen.coding = true;
    seen.peakAtCoding = statusKb("VmHWM:");
    seen.residentAtCoding = statusKb("VmRSS:");
    seen.stream = progress->archive_size;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int mode = TARN_STORE;
  if (first < argc && std::strcmp(argv[first], "-c") == 0) {
    mode = TARN_COMPRESS;
    ++first;
  }
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: plan_memory [-c] ARCHIVE paths...\n");
    return 2;
  }
  const char* threads = std::getenv("TARN_THREADS");
  std::vector<const char*> paths(argv + first + 1, argv + argc);
  std::vector<int> modes(paths.size(), mode);
  Seen seen;
  tarn_handle* const writer = tarn_writer_new();
  tarn_writer_set_format(writer, TARN_FORMAT_3);
  tarn_writer_set_threads(writer, threads != nullptr ? std::atoi(threads) : 1);
  tarn_set_progress_callback(writer, onProgress, &seen);
  std::int64_t size = 0;
  const long before = statusKb("VmHWM:");
  if (tarn_writer_open_path(writer, argv[first]) != TARN_OK ||
      tarn_writer_add_paths(writer, paths.data(), modes.data(), paths.size()) != TARN_OK ||
      tarn_writer_close(writer, &size) < 0) {
    std::fprintf(stderr, "plan_memory: %s\n", tarn_error_string(writer));
    return 1;
  }
  std::printf("input read %lld, stream %lld, archive %lld\n", seen.read, seen.stream,
              static_cast<long long>(size));
  std::printf("peak kB: before %ld, at the coding pass %ld (resident then %ld), at the end %ld\n",
              before, seen.peakAtCoding, seen.residentAtCoding, statusKb("VmHWM:"));
  tarn_free(writer);
  return 0;
}
