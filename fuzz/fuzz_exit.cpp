// The fuzz build's end of the process: unwinds to the fuzz target instead of exiting, so that a
// rejected input is not reported as a crash. Linked in place of the library's own definition.
#include <cstdio>

#include "common/process_exit.h"
#include "fuzz_support.h"

namespace tarn {

void exitProcess(int status) {
  std::fflush(stdout);
  throw fuzz::ProcessExit{status};
}

}  // namespace tarn
