// Every text that tarn shows its user, in one place, so that the code and the end-to-end tests
// share one source. Texts with conversions are printf formats.
#pragma once

#include "common/tarn_api.h"

namespace tarn::msg {

// Command line and driver. The version line opens the usage text too, and the usage text, shown
// for a command line that is not acceptable, opens the help text, which adds what the usage text
// leaves out.
// "tarn 1.0": the major and minor version of tarn.h.
#define TARN_VERSION_LINE "tarn " TARN_QUOTE(TARN_VERSION_MAJOR) "." TARN_QUOTE(TARN_VERSION_MINOR)
#define TARN_USAGE_TEXT                                                                  \
  TARN_VERSION_LINE                                                                      \
  " - file archiver with context-mixing compression\n"                                   \
  "Free software under the MIT licence: use, copy, change and share it freely, without " \
  "warranty.\n"                                                                          \
  "\n"                                                                                   \
  "To create archive: tarn a archive [[-s|-c] files...]...\n"                            \
  "  -s = store, -c = compress (default)\n"                                              \
  "To extract files:  tarn x archive [files...]\n"                                       \
  "To list contents:  tarn l archive\n"
inline constexpr char kVersion[] = TARN_VERSION_LINE "\n";
inline constexpr char kUsage[] = TARN_USAGE_TEXT;
inline constexpr char kHelp[] = TARN_USAGE_TEXT
    "To test archive:   tarn t archive\n"
    "  decode and check every entry, write nothing\n"
    "In format 3:       tarn a -p archive [[-s|-c] files...]...\n"
    "  content met again stored once, similar data side by side, in checked segments of\n"
    "  16 MiB each with a fresh model: extracted on every core, permissions and times kept;\n"
    "  reads each file twice. Size against format 1: 0.99 for a folder of documentation,\n"
    "  1.01 for a library of sources, 1.02 for one large file of varied data, which\n"
    "  format 1 (without -p) keeps smallest, with one model's memory, not one a core\n"
    "Alone: --help or -h shows this text, --version the version line\n";
#undef TARN_USAGE_TEXT
#undef TARN_VERSION_LINE
inline constexpr char kCreateTiming[] = "-> %lld in %1.2f sec\n";
inline constexpr char kExtractTiming[] = "%1.2f sec\n";

// Opening and creating archives.
inline constexpr char kCannotOverwriteArchive[] = "Cannot overwrite archive %s\n";
// Where the system gives a reason (strerror), it follows the name.
inline constexpr char kCannotCreateArchive[] = "Cannot create archive %s: %s\n";
inline constexpr char kCannotWriteArchive[] = "\nCannot write archive %s: %s\n";
inline constexpr char kCannotFindArchive[] = "Cannot find archive %s\n";
inline constexpr char kCannotOpenArchive[] = "Cannot open archive %s: %s\n";
inline constexpr char kNotAnArchive[] = "%s: Not a tarn archive\n";
// Format 3's catalogue is at its end: a pipe, which cannot seek there, cannot be read.
inline constexpr char kArchiveCannotSeek[] =
    "Cannot read archive %s: format 3 is read from a file, not from a pipe\n";

// Adding files.
inline constexpr char kFileNotFound[] = "File not found: %s\n";
inline constexpr char kCannotOpenFile[] = "Cannot open file %s: %s\n";
inline constexpr char kArchiveIntoItself[] = "Cannot add the archive to itself: %s\n";
inline constexpr char kNameTooLong[] = "File name too long: %s\n";
inline constexpr char kCannotReadFile[] = "\nCannot read file %s: %s\n";
inline constexpr char kAddEcho[] = "%s ";
inline constexpr char kNotRegularFile[] = "Not a regular file, skipping: %s\n";
inline constexpr char kCannotReadFolder[] = "Cannot read folder %s: %s\n";
// After the entry's line: the file was written to while it was read, and its entry holds what
// was read.
inline constexpr char kFileChanged[] = "File changed while reading: %s\n";
// Format 3: the file is not the one the planning pass read, and the archive leaves it out.
inline constexpr char kFileChangedLeftOut[] = "File changed while reading, left out: %s\n";
inline constexpr char kProgress[] =
    "%12.0f -> %12.0f\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b";

// Extracting files.
inline constexpr char kExtractEcho[] = "\n%s ";
inline constexpr char kExtractRenamedEcho[] = "\n%s -> %s ";
inline constexpr char kCannotOverwriteFile[] = "\nCannot overwrite file, skipping: %s ";
inline constexpr char kCannotCreateFile[] = "\nCannot create file: %s: %s ";
inline constexpr char kLinkOnPath[] = "\nLink on the path, skipping: %s ";
inline constexpr char kUnsafeName[] = "\nUnsafe file name, skipping: %s ";
// The path an entry would go to that names no file, such as "x/" or "".
inline constexpr char kNotAFileName[] = "\nNot a file name, skipping: %s ";
inline constexpr char kCannotWriteFile[] = "\nCannot write file: %s: %s\n";
// The mode byte as a character (escaped: see shownByte) and as a number.
inline constexpr char kUnsupportedMode[] = "\nUnsupported compression mode %s %d at %lld\n";
inline constexpr char kStoredSizeMismatch[] = "Bad archive format: usize=%d csize=%d\n";
inline constexpr char kUnexpectedEnd[] = "Unexpected end of archive\n";

// The progress display of extraction and of format 2's create command, on standard error and
// only when that is a terminal: a line drawn from its start and over the rest of the line before
// it, as in " 42% of 2.1 GB read, 880.3 MB written at 1.1 MB/s, 28:31 left".
inline constexpr char kProgressLineStart[] = "\r";
inline constexpr char kProgressLineEnd[] = "\033[K";
inline constexpr char kProgressClear[] = "\r\033[K";
inline constexpr char kProgressShare[] = "%3d%% of %s read, ";
inline constexpr char kProgressWritten[] = "%s written at %s/s";
inline constexpr char kProgressLeft[] = ", %s left";
// Format 3's create command: its planning pass, the inputs read, as in "planning: 48.2 MB read at
// 96.3 MB/s"; then its coding pass, whose archive grows a segment at a time: the share of the
// bytes to store coded, their rate, the archive written and the time left, as in " 37% of
// 120.3 MB coded at 12.1 MB/s, 9.8 MB written, 0:12 left".
inline constexpr char kProgressPlanning[] = "planning: %s read at %s/s";
inline constexpr char kProgressCodedShare[] = "%3d%% of %s coded at %s/s, ";
inline constexpr char kProgressArchive[] = "%s written";
inline constexpr char kProgressBytes[] = "%.0f B";
inline constexpr char kProgressScaledBytes[] = "%.1f %s";
inline constexpr const char* kProgressUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
inline constexpr char kProgressMinutes[] = "%lld:%02lld";
inline constexpr char kProgressHours[] = "%lld:%02lld:%02lld";

// Listing, and damage found while extracting.
inline constexpr char kListEntry[] = "%10.0f -> %10.0f %c %s\n";
inline constexpr char kListTotal[] = "%10.0f -> %10.0f total\n";
inline constexpr char kArchiveCorrupted[] = "Archive corrupted usize=%d csize=%d mode=%d at %lld\n";

// Damage in an archive of format 2, found by its checks: the segment, then each entry that holds
// bytes of it. The reasons complete kSegmentDamaged.
inline constexpr char kSegmentDamaged[] = "\nDamaged segment %lld at %lld: %s\n";
inline constexpr char kEndRecordDamaged[] = "\nDamaged end record at %lld\n";
inline constexpr char kCatalogueDamaged[] = "\nDamaged catalogue at %lld\n";
inline constexpr char kDamagedNotExtracted[] = "Damaged, not extracted: %s\n";
inline constexpr char kDamagedEntry[] = "Damaged: %s\n";
// The files of a damaged segment, from an offset in the archive on, that its bytes no longer name.
inline constexpr char kDamagedUnnamedNotExtracted[] =
    "Damaged, not extracted: the files of segment %lld from offset %lld, names unknown\n";
inline constexpr char kDamagedUnnamed[] =
    "Damaged: the files of segment %lld from offset %lld, names unknown\n";
inline constexpr char kDamageHeader[] = "header check failed";
inline constexpr char kDamageBody[] = "data check failed";
inline constexpr char kDamageTooLong[] = "longer than the archive";
inline constexpr char kDamageOrder[] = "out of order";
inline constexpr char kDamageLayout[] = "blocks out of place";
inline constexpr char kDamageDecode[] = "payload does not decode";

// Anywhere.
inline constexpr char kOutOfMemory[] = "Out of memory\n";
// Standard error, so that standard output stays what it is without the setting.
inline constexpr char kBadThreadCount[] =
    "tarn: TARN_THREADS=%s is not a whole number from 1 up; using %d threads\n";
// Standard error: standard output itself has failed.
inline constexpr char kCannotWriteStdout[] = "tarn: cannot write to standard output\n";

}  // namespace tarn::msg
