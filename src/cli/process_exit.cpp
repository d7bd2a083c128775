/*
 * Settles the exit status first, then cleans up and exits.
 */
#include "cli/process_exit.h"

#include <cstdio>
#include <cstdlib>

#include "cli/signals.h"
#include "common/messages.h"

namespace tarn {

void exitProcess(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs(msg::kCannotWriteStdout, stderr);
    status = 1;
  }
  // Tested after the flush, whose failure turns 0 into 1.
  if (status != 0) removeRunUnfinished();
  std::exit(status);
}

}  // namespace tarn
