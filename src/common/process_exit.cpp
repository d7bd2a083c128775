/*
 * Settles the status before the cleanup, which depends on it.
 */
#include "common/process_exit.h"

#include <cstdio>
#include <cstdlib>

#include "common/messages.h"
#include "common/unfinished_file.h"

namespace tarn {

void exitProcess(int status) {
  // ferror catches earlier write failures that a successful flush hides.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs(msg::kCannotWriteStdout, stderr);
    status = 1;
  }
  if (status != 0) removeUnfinished();
  std::exit(status);
}

}  // namespace tarn
