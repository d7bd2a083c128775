// The process around every fuzz target: standard output silenced, and the end of the process
// replaced so that a rejected input unwinds to the target instead of exiting, which libFuzzer
// would report as a crash. Linked in place of the library's own exitProcess.
#include <cstdio>

#include "common/process_exit.h"
#include "fuzz_support.h"

namespace tarn {

void exitProcess(int status) {
  std::fflush(stdout);
  throw fuzz::ProcessExit{status};
}

}  // namespace tarn

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarn::fuzz::silenceStandardOutput();
  return 0;
}
