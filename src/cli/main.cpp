// tarn: a file archiver whose compressor is a context-mixing bit predictor.
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/driver.h"

int main(int argc, char** argv) {
  const tarn::Clock::time_point start = tarn::Clock::now();
  std::optional<tarn::Command> command =
      tarn::parseCommand(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!command) tarn::showUsage();
  tarn::runCommand(*command, start);
}
