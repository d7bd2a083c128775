#include "cli/driver.h"

#include <cerrno>
#include <string>
#include <vector>

#include "cli/process_exit.h"
#include "cli/progress_line.h"
#include "cli/report.h"
#include "cli/signals.h"
#include "cli/thread_count.h"
#include "common/messages.h"
#include "common/tarn_api.h"
#include "platform/platform.h"

namespace tarn {

namespace {

// Seconds since `start`, from a clock of 1000 ticks per second.
double elapsedSeconds(Clock::time_point start) {
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<double>(ticks.count()) / 1000;
}

std::string shown(const char* name) { return shownName(name != nullptr ? name : ""); }

// Whether the run is the test command's, whose damaged entries are worded apart.
bool testing = false;
// Whether a file changed while it was read, which makes the status of a complete `a` 1.
bool changedInputs = false;

// Format 2's reasons for a damaged segment, in the words of kSegmentDamaged.
const char* damageText(int reason) {
  switch (reason) {
    case TARN_DAMAGE_HEADER:
      return msg::kDamageHeader;
    case TARN_DAMAGE_BODY:
      return msg::kDamageBody;
    case TARN_DAMAGE_TOO_LONG:
      return msg::kDamageTooLong;
    case TARN_DAMAGE_ORDER:
      return msg::kDamageOrder;
    case TARN_DAMAGE_LAYOUT:
      return msg::kDamageLayout;
    default:
      return msg::kDamageDecode;
  }
}

// What the library reports as a run goes, in the command line's words.
void onEvent(void*, const tarn_event* event) {
  switch (event->type) {
    case TARN_EVENT_SKIPPED: {
      const char* format = nullptr;
      switch (event->reason) {
        case TARN_REASON_NOT_FOUND:
          format = msg::kFileNotFound;
          break;
        case TARN_REASON_CANNOT_OPEN:
          format = msg::kCannotOpenFile;
          break;
        case TARN_REASON_NOT_REGULAR:
          format = msg::kNotRegularFile;
          break;
        case TARN_REASON_CANNOT_READ_FOLDER:
          format = msg::kCannotReadFolder;
          break;
        case TARN_REASON_NAME_TOO_LONG:
          format = msg::kNameTooLong;
          break;
        case TARN_REASON_CHANGED:
          format = msg::kFileChangedLeftOut;
          changedInputs = true;
          break;
        default:
          format = msg::kArchiveIntoItself;
          break;
      }
      if (event->system_error != 0) {
        say(format, shown(event->name).c_str(), reasonOf(event->system_error));
      } else {
        say(format, shown(event->name).c_str());
      }
      break;
    }
    case TARN_EVENT_ENTRY:
      if (event->path == nullptr) {
        say(msg::kAddEcho, shown(event->name).c_str());
      } else if (event->renamed) {
        say(msg::kExtractRenamedEcho, shown(event->name).c_str(), shown(event->path).c_str());
      } else {
        say(msg::kExtractEcho, shown(event->name).c_str());
      }
      break;
    case TARN_EVENT_BLOCK:
      say(msg::kProgress, static_cast<double>(event->bytes_in),
          static_cast<double>(event->bytes_out));
      break;
    case TARN_EVENT_ENTRY_DONE:
      say("\n");
      break;
    case TARN_EVENT_CHANGED:
      say(msg::kFileChanged, shown(event->name).c_str());
      changedInputs = true;
      break;
    case TARN_EVENT_KEPT:
      say(msg::kCannotOverwriteFile, shown(event->path).c_str());
      break;
    case TARN_EVENT_NOT_EXTRACTED:
      if (event->reason == TARN_REASON_UNSAFE_NAME) {
        say(msg::kUnsafeName, shown(event->name).c_str());
      } else if (event->reason == TARN_REASON_LINK_ON_PATH) {
        say(msg::kLinkOnPath, shown(event->path).c_str());
      } else if (event->reason == TARN_REASON_NOT_A_FILE_NAME) {
        say(msg::kNotAFileName, shown(event->path).c_str());
      } else {
        say(msg::kCannotCreateFile, shown(event->path).c_str(), reasonOf(event->system_error));
      }
      break;
    case TARN_EVENT_STORED_SIZES:
      say(msg::kStoredSizeMismatch, static_cast<int>(event->bytes_in),
          static_cast<int>(event->bytes_out));
      break;
    case TARN_EVENT_TESTED:
      say(msg::kExtractEcho, shown(event->name).c_str());
      break;
    case TARN_EVENT_DAMAGED_SEGMENT:
      say(msg::kSegmentDamaged, static_cast<long long>(event->bytes_in),
          static_cast<long long>(event->bytes_out), damageText(event->reason));
      break;
    case TARN_EVENT_DAMAGED_END:
      say(msg::kEndRecordDamaged, static_cast<long long>(event->bytes_out));
      break;
    case TARN_EVENT_CUT:
      say("\n%s", msg::kUnexpectedEnd);
      break;
    case TARN_EVENT_DAMAGED_ENTRY:
      say(testing ? msg::kDamagedEntry : msg::kDamagedNotExtracted, shown(event->name).c_str());
      break;
    case TARN_EVENT_DAMAGED_UNNAMED:
      say(testing ? msg::kDamagedUnnamed : msg::kDamagedUnnamedNotExtracted,
          static_cast<long long>(event->bytes_in), static_cast<long long>(event->bytes_out));
      break;
    default:
      break;
  }
}

// The message of the library's failure on `handle` in a command's words, and the end of the
// run with status 1. `command` is the command letter: the same code means the archive's write
// in `a` and an extracted file's in `x`, damage is worded apart by `x` and `l`, and by format.
[[noreturn]] void failed(tarn_handle* handle, char command) {
  tarn_error_info info{};
  tarn_error_details(handle, &info);
  const std::string path = shown(info.path);
  if (info.damage == TARN_DAMAGE_END)
    fatal(msg::kEndRecordDamaged, static_cast<long long>(info.offset));
  if (info.damage == TARN_DAMAGE_CATALOGUE)
    fatal(msg::kCatalogueDamaged, static_cast<long long>(info.offset));
  if (info.damage != 0) {
    fatal(msg::kSegmentDamaged, static_cast<long long>(info.segment),
          static_cast<long long>(info.offset), damageText(info.damage));
  }
  if (info.code == TARN_E_TRUNCATED && tarn_reader_format(handle) == TARN_FORMAT_2) {
    fatal("\n%s", msg::kUnexpectedEnd);
  }
  switch (info.code) {
    case TARN_E_EXISTS:
      fatal(msg::kCannotOverwriteArchive, path.c_str());
    case TARN_E_OPEN:
      if (command == 'a')
        fatal(msg::kCannotCreateArchive, path.c_str(), reasonOf(info.system_error));
      if (info.system_error == ENOENT) fatal(msg::kCannotFindArchive, path.c_str());
      fatal(msg::kCannotOpenArchive, path.c_str(), reasonOf(info.system_error));
    case TARN_E_NOT_ARCHIVE:
      fatal(msg::kNotAnArchive, path.c_str());
    case TARN_E_UNSUPPORTED:  // the reader's only one: format 3 from a source that cannot seek
      fatal(msg::kArchiveCannotSeek, path.c_str());
    case TARN_E_READ:
      fatal(msg::kCannotReadFile, path.c_str(), reasonOf(info.system_error));
    case TARN_E_WRITE:
      fatal(command == 'a' ? msg::kCannotWriteArchive : msg::kCannotWriteFile, path.c_str(),
            reasonOf(info.system_error));
    case TARN_E_TRUNCATED:
      fatal(msg::kUnexpectedEnd);
    case TARN_E_MODE:
      if (command == 'x') {
        fatal(msg::kUnsupportedMode, shownByte(info.mode).c_str(), info.mode,
              static_cast<long long>(info.offset));
      }
      [[fallthrough]];
    case TARN_E_CORRUPT:
      fatal(msg::kArchiveCorrupted, static_cast<int>(info.usize), static_cast<int>(info.csize),
            info.mode, static_cast<long long>(info.offset));
    default:
      fatal(msg::kOutOfMemory);
  }
}

// A new handle, or the end of the run if even that cannot be had.
tarn_handle* made(tarn_handle* handle) {
  if (handle == nullptr) fatal(msg::kOutOfMemory);
  tarn_set_event_callback(handle, onEvent, nullptr);
  return handle;
}

[[noreturn]] void createArchive(const Command& command, Clock::time_point start) {
  tarn_handle* const writer = made(tarn_writer_new());
  // Before the archive exists, so that a signal at any moment after removes it.
  endRunOnSignals(writer);
  if (command.segmented) tarn_writer_set_format(writer, TARN_FORMAT_3);
  if (tarn_writer_open_path(writer, command.archive().c_str()) != TARN_OK) failed(writer, 'a');
  tarn_writer_set_threads(writer, command.segmented ? segmentThreads() : compressionThreads());
  // -s and -c set the mode of the paths after them.
  std::vector<const char*> paths;
  std::vector<int> modes;
  int mode = TARN_COMPRESS;
  for (const std::string& operand : command.operands()) {
    if (operand == "-c" || operand == "-s") {
      mode = operand == "-c" ? TARN_COMPRESS : TARN_STORE;
    } else {
      paths.push_back(operand.c_str());
      modes.push_back(mode);
    }
  }
  // Format 3 prints its entries' lines as its planning pass reads them, and nothing while it
  // codes them: the terminal shows both passes.
  if (command.segmented) startProgress(writer, true);
  if (tarn_writer_add_paths(writer, paths.data(), modes.data(), paths.size()) != TARN_OK) {
    failed(writer, 'a');
  }
  std::int64_t size = 0;
  const int closed = tarn_writer_close(writer, &size);
  if (closed < 0) failed(writer, 'a');
  stopProgress();
  say(msg::kCreateTiming, static_cast<long long>(size), elapsedSeconds(start));
  // A file changed while it was read, or left out of format 3 for it: the archive is whole, the
  // run not.
  exitProcess(changedInputs || closed != TARN_OK ? 1 : 0);
}

// x, and t when `test`.
[[noreturn]] void extractArchive(const Command& command, Clock::time_point start, bool test) {
  testing = test;
  tarn_handle* const reader = made(tarn_reader_new());
  if (!test) endRunOnSignals(reader);
  tarn_reader_set_threads(reader, segmentThreads());
  if (tarn_reader_open_path(reader, command.archive().c_str()) != TARN_OK) failed(reader, 'x');
  startProgress(reader);
  std::vector<const char*> names;
  for (const std::string& name : command.operands()) names.push_back(name.c_str());
  const int result = test ? tarn_reader_test(reader)
                          : tarn_reader_extract_all(reader, nullptr, names.data(), names.size());
  if (result < 0) failed(reader, 'x');
  say("\n");
  stopProgress();
  // Damage ends the run with status 1 and without the timing, as a failure does.
  if (result == TARN_DAMAGED) exitProcess(1);
  say(msg::kExtractTiming, elapsedSeconds(start));
  exitProcess(result == TARN_OK ? 0 : 1);
}

[[noreturn]] void listArchive(const Command& command) {
  tarn_handle* const reader = made(tarn_reader_new());
  if (tarn_reader_open_path(reader, command.archive().c_str()) != TARN_OK) failed(reader, 'l');
  const int format = tarn_reader_format(reader);
  const bool segmented = format != TARN_FORMAT_1;
  // Format 2's total counts the whole file, its segment headers and end record too: the bytes
  // that the listing read to its end record, which the progress gives once it has (a pipe has no
  // size to look up).
  std::int64_t archiveRead = 0;
  if (format == TARN_FORMAT_2) {
    tarn_set_progress_callback(
        reader,
        [](void* user, const tarn_progress* progress) {
          *static_cast<std::int64_t*>(user) = progress->archive_read;
          return 0;
        },
        &archiveRead);
  }
  // Doubles, so that sums pass 2^32 without loss.
  double dataSize = 0;
  double archiveSize = 4;  // the header
  tarn_entry entry{};
  int result = TARN_OK;
  while ((result = tarn_reader_next(reader, &entry)) == TARN_OK) {
    say(msg::kListEntry, static_cast<double>(entry.size), static_cast<double>(entry.packed),
        entry.mode, shownName(entry.name).c_str());
    dataSize += static_cast<double>(entry.size);
    archiveSize += static_cast<double>(entry.packed);
  }
  // Format 3's counts the whole file too: its size, as it is read only where it can seek.
  platform::FileInfo info;
  if (format == TARN_FORMAT_2) {
    archiveSize = static_cast<double>(archiveRead);
  } else if (format == TARN_FORMAT_3 && platform::infoOfPath(command.archive(), info) == 0) {
    archiveSize = static_cast<double>(info.size);
  }
  // The sizes in the headers still made a listing: an archive of format 1 cut inside a block
  // gets its totals, and then the damage is reported.
  if (result == TARN_EOF || (result == TARN_E_TRUNCATED && !segmented)) {
    say(msg::kListTotal, dataSize, archiveSize);
  }
  if (result != TARN_EOF) failed(reader, 'l');
  tarn_free(reader);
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
      say("%s", msg::kHelp);
      exitProcess(0);
    case Command::Kind::version:
      say("%s", msg::kVersion);
      exitProcess(0);
    case Command::Kind::create:
      createArchive(command, start);
    case Command::Kind::extract:
    case Command::Kind::test:
      extractArchive(command, start, command.kind == Command::Kind::test);
    case Command::Kind::list:
      listArchive(command);
  }
  exitProcess(1);
}

}  // namespace tarn
