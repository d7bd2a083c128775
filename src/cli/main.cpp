// tarn: a file archiver whose compressor is a context-mixing bit predictor.
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const tarn::Clock::time_point start = tarn::Clock::now();
  tarn::platform::startProcess();
  std::optional<tarn::Command> command = tarn::parseCommand(tarn::platform::arguments(argc, argv));
  if (!command) tarn::showUsage();
  tarn::runCommand(*command, start);
}
