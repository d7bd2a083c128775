#include "cli/driver.h"

#include <string>

#include "archive/add.h"
#include "archive/add_segments.h"
#include "archive/extract.h"
#include "archive/format.h"
#include "archive/input_walk.h"
#include "archive/list.h"
#include "archive/read_segments.h"
#include "archive/segments.h"
#include "cli/thread_count.h"
#include "common/block_format.h"
#include "common/messages.h"
#include "common/new_file.h"
#include "common/process_exit.h"
#include "common/report.h"
#include "common/unfinished_file.h"
#include "model/context_predictor.h"

namespace tarn {

namespace {

// Seconds since `start`, from a clock of 1000 ticks per second.
double elapsedSeconds(Clock::time_point start) {
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<double>(ticks.count()) / 1000;
}

[[noreturn]] void createArchive(const Command& command, Clock::time_point start) {
  const std::string& path = command.archive();
  NewFile file = createNewFile(path);
  if (file.status == NewFile::Status::exists) {
    fatal(msg::kCannotOverwriteArchive, shownName(path).c_str());
  }
  if (file.status == NewFile::Status::failed) {
    fatal(msg::kCannotCreateArchive, shownName(path).c_str(), reasonOf(file.error));
  }

  ByteWriter archive(file.file, msg::kCannotWriteArchive, path);
  reserveArchiveHeader(archive);
  InputWalk inputs(command.operands(), path);
  if (command.segmented) {
    addSegments(inputs, archive, segmentThreads());
  } else {
    LazyModel model;
    AddContext context(archive, model, compressionThreads());
    addInputs(inputs, context);
    context.compressor().finish();
  }
  // Everything is on the disk, and the file an archive, before the size is claimed.
  sealArchive(archive, command.segmented ? kFormatVersion2 : kFormatVersion);
  const std::int64_t size = archive.position();
  {
    const SignalsHeldBack heldBack;  // a complete archive is never removed
    archive.close();
    file.hold.letGo();
  }
  say(msg::kCreateTiming, static_cast<long long>(size), elapsedSeconds(start));
  exitProcess(0);
}

}  // namespace

void showUsage() {
  say("%s", msg::kUsage);
  exitProcess(1);
}

void runCommand(const Command& command, Clock::time_point start) {
  switch (command.kind) {
    case Command::Kind::help:
      say("%s", msg::kUsage);
      exitProcess(0);
    case Command::Kind::version:
      say("%s", msg::kVersion);
      exitProcess(0);
    case Command::Kind::create:
      endRunOnSignals();
      createArchive(command, start);
    case Command::Kind::extract:
    case Command::Kind::test: {
      const bool test = command.kind == Command::Kind::test;
      if (!test) endRunOnSignals();
      LazyModel model;
      const ExtractOutcome outcome =
          extractArchive(command.arguments, model, segmentThreads(), test);
      // Damage ends the run with status 1 and without the timing, as a fatal error does.
      if (!outcome.whole) exitProcess(1);
      say(msg::kExtractTiming, elapsedSeconds(start));
      exitProcess(outcome.everyEntry ? 0 : 1);
    }
    case Command::Kind::list: {
      int version = 0;
      ByteReader archive = openArchive(command.archive(), version);
      if (version == kFormatVersion2) {
        listSegments(archive, archive.fileSize());
      } else {
        listArchive(archive);
      }
      archive.close();
      exitProcess(0);
    }
  }
  exitProcess(1);
}

}  // namespace tarn
