#include "common/report.h"

#include <cstdarg>
#include <cstdio>

#include "common/process_exit.h"
#include "common/progress.h"

namespace tarn {

void say(const char* format, ...) {
  clearProgress();
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void fatal(const char* format, ...) {
  clearProgress();
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  exitProcess(1);
}

}  // namespace tarn
