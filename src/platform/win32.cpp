// The platform on Windows: HANDLEs, names below a folder opened relative to its handle
// (NtCreateFile's RootDirectory) and never through a reparse point, pending files hidden and
// marked to be deleted until they are renamed by handle, console events, UTF-16 at every call.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00  // Windows 10: FILE_RENAME_INFO, processor groups, VT sequences
#endif
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which these need.
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"

// The C run-time's parse of the UTF-16 command line, which a wmain program's start-up makes.
extern "C" int __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment,
                              int expandWildcards, void* startup);
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID context, PIO_STATUS_BLOCK io, PVOID data,
                                               ULONG length, FILE_INFORMATION_CLASS kind,
                                               BOOLEAN single, PUNICODE_STRING name,
                                               BOOLEAN restart);

namespace tarn::platform {

namespace {

HANDLE handleOf(const Handle& h) { return reinterpret_cast<HANDLE>(h.native()); }

// The error number nearest to a Windows error.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return EOPNOTSUPP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      // A locked region (ERROR_LOCK_VIOLATION), a device that fails: what POSIX calls an I/O error.
      return EIO;
  }
}

int lastError() {
  const int error = errnoOf(GetLastError());
  return error != 0 ? error : EIO;
}

int errnoOfStatus(NTSTATUS status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0xC00000BAu:  // STATUS_FILE_IS_A_DIRECTORY, which the mapping calls ERROR_ACCESS_DENIED
      return EISDIR;
    case 0xC0000103u:  // STATUS_NOT_A_DIRECTORY
      return ENOTDIR;
    case 0xC0000056u:  // STATUS_DELETE_PENDING: a file on its way out, as good as gone
      return ENOENT;
    default: {
      const int error = errnoOf(RtlNtStatusToDosError(status));
      return error != 0 ? error : EIO;
    }
  }
}

// UTF-8 to UTF-16; false for bytes that are not UTF-8, which name nothing here.
bool widen(std::string_view text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  wide.resize(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return true;
}

// UTF-16 to UTF-8; an unpaired surrogate, which UTF-8 cannot hold, becomes U+FFFD.
std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(std::max(n, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

// The user's `path` as the system's full path, "\\?\" first so that no length limit applies.
int systemPath(const std::string& path, std::wstring& full) {
  std::wstring wide;
  if (path.empty()) return ENOENT;
  if (!widen(path, wide)) return EINVAL;
  const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return lastError();
  std::wstring absolute(n, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), n, absolute.data(), nullptr);
  if (length == 0 || length >= n) return lastError();
  absolute.resize(length);
  if (absolute.starts_with(L"\\\\?\\") || absolute.starts_with(L"\\\\.\\")) {
    full = std::move(absolute);
  } else if (absolute.starts_with(L"\\\\")) {
    full = L"\\\\?\\UNC\\" + absolute.substr(2);
  } else {
    full = L"\\\\?\\" + absolute;
  }
  return 0;
}

// Opens the user's `path` with CreateFileW; through links unless `flags` says otherwise.
int openPath(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
             Handle& handle) {
  std::wstring full;
  if (const int error = systemPath(path, full); error != 0) return error;
  const HANDLE h =
      CreateFileW(full.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, disposition, flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_PATH_NOT_FOUND) return lastError();
    // A folder of the path missing, or a file where a folder should be, as POSIX tells them
    // apart (ENOENT, ENOTDIR): the nearest that is there says which.
    for (std::size_t end = full.rfind(L'\\'); end != std::wstring::npos && end > 4;
         end = full.rfind(L'\\', end - 1)) {
      const DWORD attributes = GetFileAttributesW(full.substr(0, end).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ENOENT : ENOTDIR;
      }
    }
    return ENOENT;
  }
  handle = Handle(reinterpret_cast<Handle::Native>(h));
  return 0;
}

// Opens `name`, one component, below the folder `parent` by handle, never through a reparse
// point: what is there is opened itself.
int openRelative(HANDLE parent, const wchar_t* name, std::size_t length, ACCESS_MASK access,
                 ULONG disposition, ULONG options, ULONG attributes, Handle& handle) {
  if (length > 32767) return ENAMETOOLONG;
  UNICODE_STRING objectName;
  objectName.Buffer = const_cast<wchar_t*>(name);
  objectName.Length = static_cast<USHORT>(length * sizeof(wchar_t));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &objectName, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      NtCreateFile(&h, access | SYNCHRONIZE, &object, &io, nullptr, attributes,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                   options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                       FILE_OPEN_FOR_BACKUP_INTENT,
                   nullptr, 0);
  if (status < 0) return errnoOfStatus(status);
  handle = Handle(reinterpret_cast<Handle::Native>(h));
  return 0;
}

// Whether the folder's own entry for `name` says a reparse point. A handle opened on a reparse
// point itself says so too, but not under wine, whose folder links (the host's symbolic links to
// folders) only their folder's entries show.
bool listedAsReparsePoint(HANDLE folder, const std::wstring& name) {
  Handle listing;
  // A handle of its own on the folder (an empty name below it), whose listing starts afresh.
  if (openRelative(folder, L"", 0, FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, 0,
                   listing) != 0) {
    return false;
  }
  UNICODE_STRING mask;
  mask.Buffer = const_cast<wchar_t*>(name.data());
  mask.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  mask.MaximumLength = mask.Length;
  alignas(8) unsigned char entry[sizeof(FILE_DIRECTORY_INFORMATION) + 2 * 32768];
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtQueryDirectoryFile(handleOf(listing), nullptr, nullptr, nullptr, &io, entry, sizeof entry,
                           FileDirectoryInformation, TRUE, &mask, TRUE);
  return status >= 0 &&
         (reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(entry)->FileAttributes &
          FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

int openRelative(const Handle& parent, const std::string& name, ACCESS_MASK access,
                 ULONG disposition, ULONG options, Handle& handle, ULONG attributes = 0) {
  std::wstring wide;
  if (name.empty()) return ENOENT;
  if (!widen(name, wide)) return EINVAL;
  return openRelative(handleOf(parent), wide.data(), wide.size(), access, disposition, options,
                      attributes, handle);
}

// Whether this runs under wine, whose ntdll says so.
bool underWine() {
  static const bool wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine;
}

// What is open at `name` below `folder`: a folder that the folder's entry calls a reparse point
// is a link (under wine the handle does not say so itself).
int infoBelow(const Handle& folder, const std::string& name, const Handle& opened, FileInfo& info) {
  if (const int error = infoOf(opened, info); error != 0) return error;
  std::wstring wide;
  if (info.kind == FileKind::folder && underWine() && widen(name, wide) &&
      listedAsReparsePoint(handleOf(folder), wide)) {
    info.kind = FileKind::link;
  }
  return 0;
}

constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;  // 1601 to 1970

FileInfo infoFrom(const BY_HANDLE_FILE_INFORMATION& status, DWORD type) {
  FileInfo info;
  if ((status.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.kind = FileKind::link;
  } else if ((status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = FileKind::folder;
  } else if (type == FILE_TYPE_DISK) {
    info.kind = FileKind::regular;
  } else {
    info.kind = FileKind::other;
  }
  info.id = {status.dwVolumeSerialNumber,
             static_cast<std::uint64_t>(status.nFileIndexHigh) << 32 | status.nFileIndexLow};
  info.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(status.nFileSizeHigh) << 32 |
                                        status.nFileSizeLow);
  info.permissions = (status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
  const std::int64_t time =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(status.ftLastWriteTime.dwHighDateTime)
                                    << 32 |
                                status.ftLastWriteTime.dwLowDateTime) -
      kUnixEpochIn100ns;
  // Whole seconds towards minus infinity, so that the 100 ns stay positive before 1970 too.
  info.seconds = time >= 0 ? time / 10000000 : -((-time + 9999999) / 10000000);
  info.nanoseconds = static_cast<std::uint32_t>((time - info.seconds * 10000000) * 100);
  return info;
}

int basicInfo(HANDLE h, FILE_BASIC_INFO& basic) {
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return lastError();
  return 0;
}

// Sets and clears file attributes, the times left as they are.
int changeAttributes(HANDLE h, DWORD set, DWORD clear) {
  FILE_BASIC_INFO basic{};
  if (const int error = basicInfo(h, basic); error != 0) return error;
  DWORD attributes = (basic.FileAttributes | set) & ~clear;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  if (attributes == basic.FileAttributes) return 0;
  FILE_BASIC_INFO change{};
  change.FileAttributes = attributes;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) return lastError();
  return 0;
}

int setDeleteDisposition(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
    return lastError();
  }
  return 0;
}

// A file to be removed: read-only no longer (which a delete refuses), then marked for deletion,
// which happens when its last handle closes.
int markForDeletion(HANDLE h) {
  changeAttributes(h, 0, FILE_ATTRIBUTE_READONLY);
  return setDeleteDisposition(h, true);
}

// The console's output code page and standard error's console mode before the run, given back
// when it ends: the console outlives the process.
UINT consoleCodePage = 0;
std::atomic<DWORD> errorConsoleMode{0};
std::atomic<bool> errorModeChanged{false};

void restoreConsole() {
  if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
  if (errorModeChanged.load()) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), errorConsoleMode);
}

// Threads inside an EndingSignalsHeld, and whether a console event is ending the run.
std::atomic<int> heldBack{0};
std::atomic<bool> ending{false};
std::atomic<void (*)()> endingHandler{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  // No file is created from now on, and those being created are held first: the same moment as
  // a signal that waited while the ending signals were held back.
  ending.store(true);
  while (heldBack.load() != 0) Sleep(1);
  if (void (*const handler)() = endingHandler.load()) handler();
  restoreConsole();
  TerminateProcess(GetCurrentProcess(), 0xC000013A);  // STATUS_CONTROL_C_EXIT
  return TRUE;
}

bool isConsole(DWORD stream, DWORD& mode) {
  const HANDLE h = GetStdHandle(stream);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// TARN_TEST_PAUSE's two events: set by tarn when it stands still, and by the test to go on.
HANDLE testEvent(const char* which) {
  char name[64];
  std::snprintf(name, sizeof name, "Local\\tarn-test-%lu-%s",
                static_cast<unsigned long>(GetCurrentProcessId()), which);
  return CreateEventA(nullptr, FALSE, FALSE, name);
}

}  // namespace

// ---- Handles

void Handle::reset() {
  if (valid()) CloseHandle(reinterpret_cast<HANDLE>(release()));
}

int Handle::close() {
  if (!valid()) return 0;
  return CloseHandle(reinterpret_cast<HANDLE>(release())) ? 0 : lastError();
}

const std::string_view kSeparators = "/\\";

std::string storedName(const std::string& path) {
  std::string name = path;
  std::replace(name.begin(), name.end(), '\\', '/');
  // "//?/C:/a" and "//?/UNC/server/share/a" are "C:/a" and "//server/share/a".
  std::size_t start = 0;
  bool share = name.starts_with("//");
  if (name.starts_with("//?/UNC/")) {
    start = 8;
  } else if (name.starts_with("//?/") || name.starts_with("//./")) {
    start = 4;
    share = false;
  }
  const std::string_view rest = std::string_view(name).substr(start);
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    start += 2;  // the drive: "C:/a" is "/a", "C:a" is "a"
  } else if (share) {
    // The share: "//server/share/a" is "/a".
    if (start == 0) start = 2;
    std::size_t end = name.find('/', start);
    if (end != std::string::npos) end = name.find('/', end + 1);
    if (end == std::string::npos) return "/";
    start = end;
  }
  return name.substr(start);
}

bool unsafeComponent(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.find_first_of("\\:") != std::string_view::npos) return true;
  // The system drops a trailing dot or space, so that "a." would be "a".
  if (component.back() == '.' || component.back() == ' ') return true;
  // A device, whatever follows its name: "NUL", "aux.txt", "COM1.tar.gz".
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  char upper[8] = {};
  if (base.size() > 7) return false;
  for (std::size_t i = 0; i < base.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(base[i])));
  }
  const std::string_view name(upper, base.size());
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
      name == "CONOUT$") {
    return true;
  }
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) &&
         name[3] >= '0' && name[3] <= '9';
}

std::string foldedName(std::string_view name) {
  std::wstring wide;
  if (!widen(name, wide) || wide.empty()) return std::string(name);
  CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return narrow(wide.data(), wide.size());
}

bool absolutePath(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

int fullPath(const std::string& path, std::string& full) {
  std::wstring wide;
  if (const int error = systemPath(path, wide); error != 0) return error;
  full = narrow(wide.data(), wide.size());
  return 0;
}

// ---- Opening

int openFolder(const std::string& path, Handle& folder, FolderUse use) {
  const DWORD access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE |
                       (use == FolderUse::listing ? FILE_LIST_DIRECTORY : 0);
  Handle opened;
  if (const int error = openPath(path, access, OPEN_EXISTING, 0, opened); error != 0) return error;
  FileInfo info;
  if (const int error = infoOf(opened, info); error != 0) return error;
  if (info.kind != FileKind::folder) return ENOTDIR;
  folder = std::move(opened);
  return 0;
}

int openMadeFolder(const std::string& path, Handle& folder) {
  std::wstring full;
  if (const int error = systemPath(path, full); error != 0) return error;
  // Each folder from the root down, where it is missing.
  const std::size_t root = full.starts_with(L"\\\\?\\UNC\\") ? full.find(L'\\', 8) + 1 : 7;
  for (std::size_t end = full.find(L'\\', root); end != std::wstring::npos;
       end = full.find(L'\\', end + 1)) {
    CreateDirectoryW(full.substr(0, end).c_str(), nullptr);
  }
  if (!CreateDirectoryW(full.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return lastError();
  }
  return openFolder(path, folder);
}

int openForReading(const std::string& path, Handle& file) {
  return openPath(path, GENERIC_READ, OPEN_EXISTING, 0, file);
}

int openFolderBelow(const Handle& parent, const std::string& name, Handle& folder) {
  Handle opened;
  if (const int error =
          openRelative(parent, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                       FILE_OPEN, FILE_DIRECTORY_FILE, opened);
      error != 0) {
    return error;
  }
  FileInfo info;
  if (const int error = infoBelow(parent, name, opened, info); error != 0) return error;
  if (info.kind == FileKind::link) return ELOOP;
  folder = std::move(opened);
  return 0;
}

int enterFolder(const Handle& parent, const std::string& name, Handle& folder) {
  // "." is the folder itself, which a relative open does not take as a name.
  if (name == ".") return duplicate(parent, folder);
  constexpr ACCESS_MASK kAccess = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
  Handle opened;
  // Made only where missing: a folder that is there is entered without writing its parent.
  int error = openRelative(parent, name, kAccess, FILE_OPEN, FILE_DIRECTORY_FILE, opened);
  if (error == ENOENT) {
    error = openRelative(parent, name, kAccess, FILE_OPEN_IF, FILE_DIRECTORY_FILE, opened);
  }
  FileInfo info;
  if (error == ENOTDIR) {
    // A link to a file is no folder either: what is there tells which.
    return infoAt(parent, name, info) == 0 && info.kind == FileKind::link ? ELOOP : ENOTDIR;
  }
  if (error != 0) return error;
  if ((error = infoBelow(parent, name, opened, info)) != 0) return error;
  if (info.kind == FileKind::link) return ELOOP;
  folder = std::move(opened);
  return 0;
}

int openBelow(const Handle& folder, const std::string& name, Handle& file) {
  Handle opened;
  if (const int error = openRelative(folder, name, GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE, opened);
      error != 0) {
    return error;
  }
  FileInfo info;
  if (const int error = infoOf(opened, info); error != 0) return error;
  if (info.kind == FileKind::link) return ELOOP;
  file = std::move(opened);
  return 0;
}

int infoAt(const Handle& folder, const std::string& name, FileInfo& info) {
  Handle opened;
  if (const int error = openRelative(folder, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0, opened);
      error != 0) {
    return error;
  }
  return infoBelow(folder, name, opened, info);
}

int infoOfPath(const std::string& path, FileInfo& info, bool follow) {
  Handle opened;
  if (const int error = openPath(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                 follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT, opened);
      error != 0) {
    return error;
  }
  return infoOf(opened, info);
}

int infoOf(const Handle& file, FileInfo& info) {
  BY_HANDLE_FILE_INFORMATION status{};
  if (!GetFileInformationByHandle(handleOf(file), &status)) return lastError();
  info = infoFrom(status, GetFileType(handleOf(file)));
  return 0;
}

int listFolder(const Handle& folder, std::vector<std::string>& names) {
  alignas(8) static thread_local unsigned char buffer[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(handleOf(folder), kind, buffer, sizeof buffer)) {
      const DWORD error = GetLastError();
      return error == ERROR_NO_MORE_FILES ? 0 : errnoOf(error);
    }
    kind = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      const std::size_t length = entry->FileNameLength / sizeof(wchar_t);
      const std::wstring_view name(entry->FileName, length);
      if (name != L"." && name != L"..") names.push_back(narrow(entry->FileName, length));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// ---- Reading and writing

std::ptrdiff_t read(const Handle& file, void* data, std::size_t count, int& error) {
  DWORD n = 0;
  const auto piece = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
  if (ReadFile(handleOf(file), data, piece, &n, nullptr)) return n;
  const DWORD failure = GetLastError();
  if (failure == ERROR_HANDLE_EOF || failure == ERROR_BROKEN_PIPE) return 0;
  // A folder opened for reading: what POSIX says of it.
  error = failure == ERROR_INVALID_FUNCTION ? EISDIR : errnoOf(failure);
  if (error == 0) error = EIO;
  return -1;
}

int write(const Handle& file, const void* data, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (count > 0) {
    DWORD n = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    if (!WriteFile(handleOf(file), bytes, piece, &n, nullptr)) return lastError();
    if (n == 0) return ENOSPC;
    bytes += n;
    count -= n;
  }
  return 0;
}

int writeAt(const Handle& file, std::int64_t offset, const void* data, std::size_t count) {
  // A write at an offset moves a synchronous handle's position: it is put back, for a writer that
  // goes on in sequence (threads that write at offsets alone never read it).
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  const bool known = SetFilePointerEx(handleOf(file), zero, &position, FILE_CURRENT) != 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  int error = 0;
  while (count > 0 && error == 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    DWORD n = 0;
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    if (!WriteFile(handleOf(file), bytes, piece, &n, &at)) {
      error = lastError();
    } else if (n == 0) {
      error = ENOSPC;
    }
    bytes += n;
    count -= n;
    offset += n;
  }
  if (known) SetFilePointerEx(handleOf(file), position, nullptr, FILE_BEGIN);
  return error;
}

std::ptrdiff_t readAt(const Handle& file, std::int64_t offset, void* data, std::size_t count,
                      int& error) {
  // As writeAt(): the position put back where it was.
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  const bool known = SetFilePointerEx(handleOf(file), zero, &position, FILE_CURRENT) != 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD n = 0;
  const auto piece = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
  const bool done = ReadFile(handleOf(file), data, piece, &n, &at) != 0;
  const DWORD failure = done ? 0 : GetLastError();
  if (known) SetFilePointerEx(handleOf(file), position, nullptr, FILE_BEGIN);
  if (done || failure == ERROR_HANDLE_EOF) return done ? n : 0;
  error = errnoOf(failure);
  if (error == 0) error = EIO;
  return -1;
}

int sync(const Handle& file) { return FlushFileBuffers(handleOf(file)) ? 0 : lastError(); }

int seek(const Handle& file, std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  return SetFilePointerEx(handleOf(file), to, nullptr, FILE_BEGIN) ? 0 : lastError();
}

bool seekable(const Handle& file) {
  FileInfo info;
  return infoOf(file, info) == 0 && info.kind == FileKind::regular;
}

int duplicate(const Handle& file, Handle& copy) {
  HANDLE h = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handleOf(file), GetCurrentProcess(), &h, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return lastError();
  }
  copy = Handle(reinterpret_cast<Handle::Native>(h));
  return 0;
}

AttributeSetter::AttributeSetter() = default;

int AttributeSetter::apply(const Handle& file, std::uint32_t permissions, std::int64_t seconds,
                           std::uint32_t nanoseconds) const {
  FILE_BASIC_INFO basic{};
  if (const int error = basicInfo(handleOf(file), basic); error != 0) return error;
  FILE_BASIC_INFO change{};
  change.LastWriteTime.QuadPart = seconds * 10000000 + nanoseconds / 100 + kUnixEpochIn100ns;
  change.FileAttributes = basic.FileAttributes;
  if ((permissions & 0200) == 0) change.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (!SetFileInformationByHandle(handleOf(file), FileBasicInfo, &change, sizeof change)) {
    return lastError();
  }
  return 0;
}

// ---- Scratch files

namespace {

// A scratch file of a hidden name of its own in `folder`, deleted when its last handle closes
// (FILE_DELETE_ON_CLOSE: also when the process is ended), sparse where the file system can be.
int createScratchIn(const Handle& folder, Handle& file) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 8 && error == EEXIST; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, ".tarn-%012llx",
                  static_cast<unsigned long long>(randomBits() & 0xFFFFFFFFFFFFull));
    error = openRelative(folder, name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_CREATE,
                         FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, file,
                         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY);
  }
  if (error != 0) return error;
  DWORD n = 0;
  DeviceIoControl(handleOf(file), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr);
  return 0;
}

}  // namespace

int createScratch(const Handle& folder, Handle& file) {
  if (folder.valid() && createScratchIn(folder, file) == 0) return 0;
  wchar_t temporary[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
  if (length == 0 || length > MAX_PATH) return lastError();
  Handle inTemporary;
  if (const int error = openFolder(narrow(temporary, length), inTemporary); error != 0) {
    return error;
  }
  return createScratchIn(inTemporary, file);
}

void releaseSpace(const Handle& file, std::int64_t offset, std::int64_t count) {
  FILE_ZERO_DATA_INFORMATION range{};
  range.FileOffset.QuadPart = offset;
  range.BeyondFinalZero.QuadPart = offset + count;
  DWORD n = 0;
  DeviceIoControl(handleOf(file), FSCTL_SET_ZERO_DATA, &range, sizeof range, nullptr, 0, &n,
                  nullptr);
}

// ---- Pending files

int createUnnamed(const Handle&, Handle&) { return EOPNOTSUPP; }

int createHidden(const Handle& folder, const std::string& name, Handle& file) {
  Handle made;
  if (const int error =
          openRelative(folder, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_CREATE,
                       FILE_NON_DIRECTORY_FILE, made, FILE_ATTRIBUTE_HIDDEN);
      error != 0) {
    return error;
  }
  // Gone with its last handle, even after TerminateProcess, until it is named.
  if (const int error = setDeleteDisposition(handleOf(made), true); error != 0) return error;
  file = std::move(made);
  return 0;
}

int nameUnnamed(const Handle&, const Handle&, const std::string&) { return EOPNOTSUPP; }

namespace {

// Renames `file` to `name` (a bare name below `root`, or a full path with no root), never over
// anything: a Windows error, or 0.
DWORD renameFile(HANDLE file, HANDLE root, const std::wstring& name) {
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> storage(bytes / sizeof(std::uint64_t) + 1);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = root;
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, name.data(), name.size() * sizeof(wchar_t));
  if (SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(bytes))) {
    return ERROR_SUCCESS;
  }
  return GetLastError();
}

}  // namespace

int nameHidden(const Handle& file, const Handle& folder, const std::string&,
               const std::string& name) {
  std::wstring wide;
  if (!widen(name, wide)) return EINVAL;
  // The one moment a kill leaves the file behind: from here to the rename, under its hidden name.
  if (const int error = setDeleteDisposition(handleOf(file), false); error != 0) return error;
  DWORD error = renameFile(handleOf(file), handleOf(folder), wide);
  if (error == ERROR_INVALID_PARAMETER) {
    // A system that takes no root there (wine): the folder's full name, from its handle, as the
    // system's own path ("\\??\\C:\\..."), which has no length limit.
    alignas(8) static thread_local unsigned char buffer[sizeof(UNICODE_STRING) + 65536];
    ULONG length = 0;
    const auto* folderName = reinterpret_cast<const UNICODE_STRING*>(buffer);
    constexpr auto kObjectNameInformation = static_cast<OBJECT_INFORMATION_CLASS>(1);
    error =
        NtQueryObject(handleOf(folder), kObjectNameInformation, buffer, sizeof buffer, &length) >= 0
            ? renameFile(handleOf(file), nullptr,
                         std::wstring(folderName->Buffer, folderName->Length / sizeof(wchar_t)) +
                             L"\\" + wide)
            : ERROR_PATH_NOT_FOUND;
  }
  if (error != ERROR_SUCCESS) {
    markForDeletion(handleOf(file));
    return errnoOf(error) != 0 ? errnoOf(error) : EIO;
  }
  changeAttributes(handleOf(file), 0, FILE_ATTRIBUTE_HIDDEN);
  return 0;
}

void removeIfSame(Handle::Native folder, const char* name, const FileId& id) {
  wchar_t wide[UNICODE_STRING_MAX_CHARS / 8];
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, std::size(wide));
  if (length <= 1) return;
  Handle opened;
  if (openRelative(reinterpret_cast<HANDLE>(folder), wide, static_cast<std::size_t>(length - 1),
                   DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE, 0, opened) != 0) {
    return;  // gone, or marked to go already
  }
  FileInfo info;
  if (infoOf(opened, info) == 0 && info.id == id) markForDeletion(handleOf(opened));
}

EndingSignalsHeld::EndingSignalsHeld() {
  heldBack.fetch_add(1);
  // A console event is ending the run: this thread waits for the end, as a blocked signal would
  // let it go on only to be ended at once.
  while (ending.load()) {
    heldBack.fetch_sub(1);
    Sleep(INFINITE);
  }
}

EndingSignalsHeld::~EndingSignalsHeld() { heldBack.fetch_sub(1); }

// ---- The machine

int usableCores() {
  USHORT groups = 0;
  GetProcessGroupAffinity(GetCurrentProcess(), &groups, nullptr);
  if (groups > 1) return std::max<int>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
    return std::max<int>(1, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  }
  return std::max(1, __builtin_popcountll(process));
}

std::int64_t availableMemory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return -1;
  return static_cast<std::int64_t>(status.ullAvailPhys);
}

std::int64_t addressSpaceLeft() {
  // A job's limit on the memory a process commits is the limit that Windows sets a process.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                 nullptr) ||
      (job.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) == 0) {
    return -1;
  }
  PROCESS_MEMORY_COUNTERS_EX used{};
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&used),
                       sizeof used);
  return std::max<std::int64_t>(static_cast<std::int64_t>(job.ProcessMemoryLimit) -
                                    static_cast<std::int64_t>(used.PrivateUsage),
                                0);
}

std::uint64_t randomBits() {
  std::uint64_t random = 0;
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random,
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    random = static_cast<std::uint64_t>(GetCurrentProcessId()) << 20 ^ GetTickCount64() ^
             reinterpret_cast<std::uintptr_t>(&random);
  }
  return random;
}

void* mapPages(std::size_t size, std::size_t alignment) {
  // Reserved with room to spare, given back, and taken again at the aligned address, which
  // another thread may take meanwhile: then again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* const raw = VirtualAlloc(nullptr, size + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (raw == nullptr) return nullptr;
    const auto start =
        (reinterpret_cast<std::uintptr_t>(raw) + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    VirtualFree(raw, 0, MEM_RELEASE);
    if (void* const p = VirtualAlloc(reinterpret_cast<void*>(start), size, MEM_RESERVE | MEM_COMMIT,
                                     PAGE_READWRITE)) {
      return p;
    }
  }
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmapPages(void* p, std::size_t) { VirtualFree(p, 0, MEM_RELEASE); }

void discardPages(void* p, std::size_t size) {
  VirtualFree(p, size, MEM_DECOMMIT);
  VirtualAlloc(p, size, MEM_COMMIT, PAGE_READWRITE);
}

// Large pages need a privilege that a user seldom holds: every table stays on small pages.
void advisePages(void*, std::size_t, PageAdvice) {}

// ---- The process

void startProcess() {
  // "\n" stays one byte, and an archive written to a stream stays whole.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  DWORD mode = 0;
  if (isConsole(STD_OUTPUT_HANDLE, mode) || isConsole(STD_ERROR_HANDLE, mode)) {
    consoleCodePage = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(restoreConsole);
  }
}

std::vector<std::string> arguments(int, char**) {
  // The C run-time's own parse of the UTF-16 command line, the argument vector that wmain gets
  // (no wildcard expanded, as a Windows program's arguments are not), whatever the code page the
  // narrow vector was made in.
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  struct {
    int newMode;
  } startup{0};
  std::vector<std::string> args;
  if (__wgetmainargs(&count, &wide, &environment, 0, &startup) < 0 || wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i], std::wcslen(wide[i])));
  return args;
}

const char* reasonOf(int error) {
  // The C library's words where Windows' C run-time has none or others, so that a message reads
  // as on POSIX.
  switch (error) {
    case EPERM:
      return "Operation not permitted";
    case ENOENT:
      return "No such file or directory";
    case EIO:
      return "Input/output error";
    case EBADF:
      return "Bad file descriptor";
    case ENOMEM:
      return "Cannot allocate memory";
    case EACCES:
      return "Permission denied";
    case EEXIST:
      return "File exists";
    case EXDEV:
      return "Invalid cross-device link";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case EINVAL:
      return "Invalid argument";
    case EMFILE:
      return "Too many open files";
    case EFBIG:
      return "File too large";
    case ENOSPC:
      return "No space left on device";
    case EROFS:
      return "Read-only file system";
    case EPIPE:
      return "Broken pipe";
    case ENAMETOOLONG:
      return "File name too long";
    case ENOTEMPTY:
      return "Directory not empty";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EOPNOTSUPP:
      return "Operation not supported";
    case EILSEQ:
      return "Invalid or incomplete multibyte or wide character";
    default:
      return std::strerror(error);
  }
}

bool errorIsTerminal(int& columns) {
  columns = 0;
  DWORD mode = 0;
  if (!isConsole(STD_ERROR_HANDLE, mode)) return false;
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  // The progress line's "\r" and erase sequence, as a terminal acts on them.
  const DWORD wanted = mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  if (wanted != mode && !errorModeChanged.load() && SetConsoleMode(h, wanted)) {
    errorConsoleMode = mode;
    errorModeChanged = true;
    if (consoleCodePage == 0) std::atexit(restoreConsole);
  }
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (GetConsoleScreenBufferInfo(h, &screen)) {
    columns = screen.srWindow.Right - screen.srWindow.Left + 1;
  }
  return true;
}

bool outputIsTerminal() {
  DWORD mode = 0;
  return isConsole(STD_OUTPUT_HANDLE, mode);
}

void writeErrorInHandler(const char* text, std::size_t size) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(size), &n, nullptr);
}

void onEndingSignals(void (*handler)()) {
  endingHandler.store(handler);
  // A process started with Ctrl-C ignored keeps it ignored: the handler hears only the events
  // that reach it.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void pauseForTest() {
  const HANDLE paused = testEvent("paused");
  const HANDLE go = testEvent("go");
  if (paused != nullptr && go != nullptr) {
    SetEvent(paused);
    WaitForSingleObject(go, INFINITE);
  }
  if (paused != nullptr) CloseHandle(paused);
  if (go != nullptr) CloseHandle(go);
}

}  // namespace tarn::platform
