// What tarn asks of the operating system, in one place: files and folders by handle, the pending
// file (a name that holds a whole file or nothing), the folder listing, positional writes and
// syncs, attributes, cores, memory, pages, randomness, the console and the end of a run.
// posix.cpp and win32.cpp keep each promise with their system's own calls, and nothing else in
// src/ calls the system.
//
// Paths and names are UTF-8 everywhere; Windows is spoken to in UTF-16. A failure is an error
// number of <cerrno>, the system's own on POSIX and the nearest for a Windows error, so that the
// code that acts on it and the message that words it are the same on both.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::platform {

// ---- Handles

// An open file or folder (a descriptor, or a Windows HANDLE), closed with its owner. -1 is none.
class Handle {
 public:
  using Native = std::intptr_t;

  Handle() = default;
  explicit Handle(Native native) : native_(native) {}
  Handle(Handle&& other) noexcept : native_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      native_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool valid() const { return native_ != -1; }
  Native native() const { return native_; }
  Native release() { return std::exchange(native_, -1); }
  // Closes it unchecked.
  void reset();
  // Closes it: 0, or why the system failed to (the handle is gone either way).
  int close();

 private:
  Native native_ = -1;
};

// What makes a file the same file again, whatever its names: its volume and its number there.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileId&) const = default;
};

enum class FileKind {
  regular,
  folder,
  link,  // a symbolic link, or on Windows any reparse point (a junction, a mount point)
  other  // a fifo, socket or device
};

struct FileInfo {
  FileKind kind = FileKind::other;
  FileId id;
  std::int64_t size = 0;
  // The permission bits, 07777; on Windows 0644, or 0444 for a read-only file.
  std::uint32_t permissions = 0;
  // The last modification, from 1970 on; Windows keeps it to 100 ns.
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// The characters that end a component of a user's path: '/', and on Windows '\' too.
extern const std::string_view kSeparators;

// A user's path, folder, file or link, as the entry name it is stored under: on Windows its
// separators made '/' and its drive or share dropped (so that it reads as on POSIX: "C:\a\b" as
// "/a/b", "b\c" as "b/c"); on POSIX the path itself.
std::string storedName(const std::string& path);

// Whether `component`, one component of a stored name, would name something else on this system
// than a file of that name inside the folder: on Windows a drive ("C:"), a stream ("x:s"),
// a separator '\', a reserved device name (CON, NUL, COM1, AUX.txt...) or a trailing dot or
// space, which the system drops; on POSIX none.
bool unsafeComponent(std::string_view component);

// A name as the system compares names: on Windows, where names that differ only in case name
// the same file, in one case; on POSIX the name itself.
std::string foldedName(std::string_view name);
// Whether two names of one folder name the same file there.
inline bool sameName(std::string_view a, std::string_view b) {
  return a == b || foldedName(a) == foldedName(b);
}

// Whether the user's `path` starts at a root: "/a", and on Windows "C:\a" or "\\server\s".
bool absolutePath(std::string_view path);
// The user's `path` from the root, so that it names the same file once the working folder has
// changed: on POSIX the working folder and the path joined, on Windows as the system completes it
// (also "C:x", from that drive's working folder).
int fullPath(const std::string& path, std::string& full);

// ---- Opening

// What a folder is opened for: the names below it alone (so that a folder that may be searched
// but not read opens), or also to list it.
enum class FolderUse { names, listing };
// The folder at the user's `path` (through links).
int openFolder(const std::string& path, Handle& folder, FolderUse use = FolderUse::names);
// The folder at the user's `path`, made with the folders above it where missing (through links).
int openMadeFolder(const std::string& path, Handle& folder);
// The file at the user's `path`, for reading (through links). A folder opens too, and fails to
// read.
int openForReading(const std::string& path, Handle& file);

// The folder `name` below `parent`, never through a link (ELOOP), to list it.
int openFolderBelow(const Handle& parent, const std::string& name, Handle& folder);
// Enters the folder `name` below `parent`, making it if it is missing, never through a link
// (ELOOP); something else than a folder there fails with ENOTDIR. The handle serves only for the
// names below it: a folder that may be searched but not read is entered.
int enterFolder(const Handle& parent, const std::string& name, Handle& folder);
// The regular file `name` below `folder`, for reading, never through a link (ELOOP) and never
// waiting (a fifo put in its place). What is opened may be something else than a regular file:
// infoOf() tells.
int openBelow(const Handle& folder, const std::string& name, Handle& file);

// What is at `name` below `folder`, a link as a link; ENOENT where nothing is.
int infoAt(const Handle& folder, const std::string& name, FileInfo& info);
// What is at the user's `path`, through links (`follow`) or a link as a link.
int infoOfPath(const std::string& path, FileInfo& info, bool follow = true);
// What the open `file` is.
int infoOf(const Handle& file, FileInfo& info);

// Every name in `folder` but "." and "..", in the order the system gives.
int listFolder(const Handle& folder, std::vector<std::string>& names);

// ---- Reading and writing

// Up to `count` bytes: how many, 0 at the end, or -1 with the reason in `error`.
std::ptrdiff_t read(const Handle& file, void* data, std::size_t count, int& error);
// All of `count` bytes at the file's position, or the reason.
int write(const Handle& file, const void* data, std::size_t count);
// All of `count` bytes at `offset`, leaving the position where it is (several threads may write
// one file at once, each at its own offsets), or the reason.
int writeAt(const Handle& file, std::int64_t offset, const void* data, std::size_t count);
// Up to `count` bytes at `offset`, leaving the position where it is: how many, 0 at the end, or
// -1 with the reason in `error`.
std::ptrdiff_t readAt(const Handle& file, std::int64_t offset, void* data, std::size_t count,
                      int& error);
// The file's bytes on the disk.
int sync(const Handle& file);
// Moves the position to `offset` from the start.
int seek(const Handle& file, std::int64_t offset);
// Whether the file can be read again from anywhere: a regular file whose position moves.
bool seekable(const Handle& file);
// A second handle on the same open file.
int duplicate(const Handle& file, Handle& copy);

// Gives files being extracted the permission bits and modification time the archive recorded:
// on POSIX less the umask (read once, when it is made, before any thread makes a file) unless
// the run is root's, as tar restores them; on Windows a file without its owner's write bit is
// made read-only.
class AttributeSetter {
 public:
  AttributeSetter();
  int apply(const Handle& file, std::uint32_t permissions, std::int64_t seconds,
            std::uint32_t nanoseconds) const;

 private:
  std::uint32_t mask_ = 0;
  bool root_ = false;
};

// ---- Scratch files: bytes of the run's own, on a disk

// A file for the run alone, read and written at offsets, that goes with its last handle, also
// when the process is killed: in `folder` where it is a valid one, else in the system's folder
// for temporary files (POSIX: TMPDIR, else /tmp; Windows: %TEMP%). On POSIX no name leads to it;
// on Windows it has a hidden name of its own while it is open, and is deleted when it closes.
int createScratch(const Handle& folder, Handle& file);
// Gives the file system back the space of `count` bytes at `offset` of a scratch file, which then
// read as zeros; where it cannot, the space stays the file's until it goes.
void releaseSpace(const Handle& file, std::int64_t offset, std::int64_t count);

// ---- Pending files: a name that holds a whole file or nothing

// A file in `folder` that no name leads to, to be named by nameUnnamed(); EOPNOTSUPP where the
// system or its file system cannot make one (always on Windows), and a hidden name is used.
int createUnnamed(const Handle& folder, Handle& file);
// The new file `name` in `folder`, never over anything (EEXIST), for writing, to be named by
// nameHidden() once complete. On Windows it is hidden and marked to be deleted when its last
// handle closes, so that a killed process leaves nothing; the mark comes off only to name it.
int createHidden(const Handle& folder, const std::string& name, Handle& file);
// Gives the unnamed `file` the name `name` in `folder`; EEXIST if something is there, which
// stays as it is.
int nameUnnamed(const Handle& file, const Handle& folder, const std::string& name);
// Gives the hidden file (`file`, at `hidden` in `folder`) the name `name` instead, never over
// anything: EEXIST if something is there, which stays as it is, and then the file still has its
// hidden name.
int nameHidden(const Handle& file, const Handle& folder, const std::string& hidden,
               const std::string& name);
// Removes `name` in the folder `folder` if it still is the file `id`. Safe in a signal handler:
// no lock, no allocation.
void removeIfSame(Handle::Native folder, const char* name, const FileId& id);

// While one lives, the signals that end a run wait on this thread (POSIX), or the handler that
// ends a run on a console event waits (Windows): no such handler runs between a file's creation
// and its record as unfinished.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  alignas(8) unsigned char before_[128];  // the thread's signal mask before (POSIX)
};

// ---- The machine

// The cores this process may run on (on Windows those of every processor group).
int usableCores();
// Memory that the system can give without swapping, in bytes; -1 if it does not say.
std::int64_t availableMemory();
// Address space (Windows: memory a job may commit) that this process may still take, in bytes;
// -1 without a limit.
std::int64_t addressSpaceLeft();
// Random bits from the system, for names no other run picks.
std::uint64_t randomBits();

// Pages straight from the system, reading as zero: `size` bytes aligned to `alignment` (a power
// of two, a multiple of the system's page), or null.
void* mapPages(std::size_t size, std::size_t alignment);
void unmapPages(void* p, std::size_t size);
// Gives the pages back to the system; the range stays mapped and reads as zero again.
void discardPages(void* p, std::size_t size);
enum class PageAdvice { small, huge, hugeWithTouched };
// Asks for small or huge pages on the range (a hint: where the system declines, nothing
// changes), `hugeWithTouched` copying the pages already touched over to huge ones.
void advisePages(void* p, std::size_t size, PageAdvice advice);

// ---- The process (the command line's, never the library's)

// Sets the process up before anything is read or printed: on Windows the standard streams
// binary (a "\n" stays one byte) and UTF-8 on the console.
void startProcess();
// The arguments of the command line after the program's name, in UTF-8 (on Windows from the
// system's UTF-16 command line, whatever the code page).
std::vector<std::string> arguments(int argc, char** argv);
// The system's words for an error number, the same on both systems for the numbers tarn meets.
const char* reasonOf(int error);
// Standard error's console or terminal, if it is one: its width in columns (0 if it does not
// say), and on Windows the console set to act on the progress line's control sequences.
bool errorIsTerminal(int& columns);
bool outputIsTerminal();
// Writes to standard error at once, in a handler that ends the run: no lock, no allocation.
void writeErrorInHandler(const char* text, std::size_t size);

// From now on, the signals (POSIX: SIGINT, SIGTERM, SIGHUP, unless ignored from the start) or
// console events (Windows: Ctrl-C, Ctrl-Break, closing the console) that end a run call
// `handler` and then end the process as that signal or event does (Windows: exit status
// 0xC000013A). A write past a file-size limit fails as any failed write does instead of ending
// the process.
void onEndingSignals(void (*handler)());
// The test hook of TARN_TEST_PAUSE: stops the process for the test (POSIX: SIGSTOP) until it is
// continued.
void pauseForTest();

}  // namespace tarn::platform
