// Running the built tarn on Windows: CreateProcessW with pipes, a working folder and an
// environment of the test's, on a console of its own (hidden) so that a console event reaches it
// alone; SIGKILL is TerminateProcess, the ending signals are Ctrl-C, a limit on the address space
// is a job's limit on the memory the process commits, and the test pauses are two named events
// (the platform's pauseForTest()).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tarn_runner.h"

namespace tarn::testing {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
  return text;
}

// One argument as the C run-time's parser reads it back: quoted, with the backslashes before a
// quote doubled.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// The environment of this process without `dropped` names, with `added` entries, as
// CreateProcessW takes it.
std::wstring environmentBlock(const std::vector<std::wstring>& dropped,
                              const std::vector<std::wstring>& added) {
  std::vector<std::wstring> entries;
  wchar_t* const block = GetEnvironmentStringsW();
  for (const wchar_t* at = block; *at != L'\0'; at += wcslen(at) + 1) {
    const std::wstring entry = at;
    const bool drop = std::any_of(dropped.begin(), dropped.end(), [&](const std::wstring& name) {
      return entry.size() > name.size() && entry[name.size()] == L'=' &&
             CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    });
    if (!drop) entries.push_back(entry);
  }
  FreeEnvironmentStringsW(block);
  entries.insert(entries.end(), added.begin(), added.end());
  std::wstring result;
  for (const std::wstring& entry : entries) result += entry + L'\0';
  result += L'\0';
  return result;
}

// Reads `pipe` into `text` until its writer is gone.
void drain(HANDLE pipe, std::string* text) {
  char buffer[65536];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text->append(buffer, n);
  CloseHandle(pipe);
}

HANDLE testEvent(DWORD pid, const char* which) {
  const std::string name = "Local\\tarn-test-" + std::to_string(pid) + "-" + which;
  return CreateEventA(nullptr, FALSE, FALSE, name.c_str());
}

}  // namespace

TempDir::TempDir() {
  std::mt19937_64 random(std::random_device{}() ^ GetCurrentProcessId() ^ GetTickCount64());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("tarn-test-" + std::to_string(random() % 1000000000));
    if (CreateDirectoryW(path.c_str(), nullptr)) {
      path_ = path;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

namespace {

// Removes the folder `path` and everything below it, read-only files too, and links (junctions,
// wine's folder links) without what they lead to.
void removeTree(const std::wstring& path) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring below = path + L"\\" + name;
      SetFileAttributesW(below.c_str(), FILE_ATTRIBUTE_NORMAL);
      const DWORD attributes = entry.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(below.c_str());
      } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (!RemoveDirectoryW(below.c_str())) DeleteFileW(below.c_str());
      } else {
        removeTree(below);
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(path.c_str());
}

}  // namespace

TempDir::~TempDir() { removeTree(path_.wstring()); }

namespace {

// The targets of the links made, which Windows' C++ library cannot read back.
std::map<std::filesystem::path, std::string>& linksMade() {
  static std::map<std::filesystem::path, std::string> links;
  return links;
}

}  // namespace

std::filesystem::path longPath(const std::filesystem::path& path) {
  // Normal first: "\\?\" takes "." and ".." as names.
  const std::wstring full =
      std::filesystem::absolute(path).lexically_normal().make_preferred().wstring();
  if (full.starts_with(L"\\\\")) return full;
  return L"\\\\?\\" + full;
}

namespace {

void walk(const std::wstring& folder, const std::filesystem::path& relative,
          std::vector<std::pair<std::filesystem::path, TreeKind>>& tree) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::filesystem::path below = relative / name;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      tree.emplace_back(below, TreeKind::link);
    } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      tree.emplace_back(below, TreeKind::folder);
      walk(folder + L"\\" + name, below, tree);
    } else {
      tree.emplace_back(below, TreeKind::file);
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
}

constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000;  // 1601 to 1970

HANDLE openAttributes(const std::filesystem::path& path, DWORD access) {
  return CreateFileW(longPath(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::vector<std::pair<std::filesystem::path, TreeKind>> treeBelow(
    const std::filesystem::path& root) {
  std::vector<std::pair<std::filesystem::path, TreeKind>> tree;
  walk(longPath(root).wstring(), {}, tree);
  return tree;
}

FileTime modificationTime(const std::filesystem::path& path) {
  const HANDLE file = openAttributes(path, FILE_READ_ATTRIBUTES);
  FILETIME written{};
  const bool read = file != INVALID_HANDLE_VALUE && GetFileTime(file, nullptr, nullptr, &written);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!read) throw std::runtime_error("cannot read the time of " + path.string());
  const std::int64_t time =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(written.dwHighDateTime) << 32 |
                                written.dwLowDateTime) -
      kUnixEpochIn100ns;
  const std::int64_t seconds = time >= 0 ? time / 10000000 : -((-time + 9999999) / 10000000);
  return {seconds, static_cast<std::uint32_t>((time - seconds * 10000000) * 100)};
}

void setModificationTime(const std::filesystem::path& path, FileTime time) {
  const HANDLE file = openAttributes(path, FILE_WRITE_ATTRIBUTES);
  const auto at = static_cast<std::uint64_t>(time.seconds * 10000000 + time.nanoseconds / 100 +
                                             kUnixEpochIn100ns);
  const FILETIME written{static_cast<DWORD>(at), static_cast<DWORD>(at >> 32)};
  const bool set = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, nullptr, &written);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!set) throw std::runtime_error("cannot set the time of " + path.string());
}

bool isLink(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string linkTarget(const std::filesystem::path& path) {
  const auto found = linksMade().find(std::filesystem::weakly_canonical(path));
  return found != linksMade().end() ? found->second : "";
}

void makeFifo(const std::filesystem::path&) { throw CannotMake("a fifo"); }

std::size_t openDescriptors() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

bool fifosHere() { return false; }

bool makeLink(const std::string& target, const std::filesystem::path& path) {
  linksMade()[std::filesystem::weakly_canonical(path)] = target;
  const std::filesystem::path to(wide(target));
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(path.parent_path() / to, ec);
  const auto shown = [&] { return isLink(path); };
  constexpr DWORD kUnprivileged = 2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (CreateSymbolicLinkW(path.c_str(), to.c_str(),
                          (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | kUnprivileged) &&
      shown()) {
    return true;
  }
  // Wine says it made one and makes none: the host's own ln makes it, in the host's terms.
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return false;
  const auto hostPath = [&](const std::filesystem::path& p) {
    char* const name = unixName(p.c_str());
    std::wstring host = name != nullptr ? wide(name) : std::wstring();
    HeapFree(GetProcessHeap(), 0, name);
    return host;
  };
  std::wstring line = L"/bin/ln -s ";
  appendQuoted(line, to.is_absolute() ? hostPath(to) : to.generic_wstring());
  line += L' ';
  appendQuoted(line, hostPath(path));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(L"/bin/ln", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     path.parent_path().c_str(), &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  // Wine does not wait for a host program's end: the link comes when it comes.
  for (int wait = 0;
       wait < 200 && !std::filesystem::exists(path.parent_path() / path.filename(), ec) && !shown();
       ++wait) {
    Sleep(10);
  }
  return shown();
}

const char* unsupportedHere(const RunOptions& options) {
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (options.addressSpaceLimit != 0 && wine) return "a job's memory limit, which wine ignores";
  if (options.fileSizeLimit != 0) return "a file-size limit (RLIMIT_FSIZE)";
  if (options.stdoutToFull) return "standard output on /dev/full";
  if (options.stackLimit != 0) return "a stack limit (RLIMIT_STACK)";
  if (options.openFilesLimit != 0) return "a limit on open files (RLIMIT_NOFILE)";
  if (options.unprivileged) return "a run without root's capabilities";
  if (options.terminalColumns != 0) return "a pseudo-terminal";
  if (options.pauseOnceExists != nullptr) return "a run stopped from outside (SIGSTOP)";
  if (options.fifo != nullptr) return "a fifo";
  return nullptr;
}

RunResult runTarn(const std::filesystem::path& cwd, const std::vector<std::string>& arguments,
                  const RunOptions& options) {
  if (const char* what = unsupportedHere(options)) {
    throw std::runtime_error(std::string("not on Windows: ") + what);
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);

  std::wstring line;
  appendQuoted(line, std::filesystem::path(TARN_BINARY).wstring());
  for (const std::string& argument : arguments) {
    line += L' ';
    appendQuoted(line, wide(argument));
  }
  std::vector<std::wstring> added;
  if (options.threads != nullptr) added.push_back(L"TARN_THREADS=" + wide(options.threads));
  if (options.pauseAt != nullptr) added.push_back(L"TARN_TEST_PAUSE=" + wide(options.pauseAt));
  std::wstring environment = environmentBlock({L"TARN_THREADS", L"TARN_TEST_PAUSE"}, added);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = input;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  // Suspended until its job and its pause events exist. A process group of its own starts with
  // Ctrl-C ignored, as a signal ignored from the start.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE | CREATE_SUSPENDED |
                      (options.signalIgnored ? CREATE_NEW_PROCESS_GROUP : 0);
  // Wine's CreateProcessW, busy with the console of a run beside this one, now and then fails
  // with ERROR_INTERNAL_ERROR (once in a whole run of the tests): a run that never started is
  // started again, a few times at most.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                       cwd.c_str(), &startup, &process)) {
      break;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) {
      throw std::runtime_error("CreateProcessW failed: " + std::to_string(error));
    }
    Sleep(100);
  }
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(input);
  HANDLE job = nullptr;
  if (options.addressSpaceLimit != 0) {
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = static_cast<SIZE_T>(options.addressSpaceLimit);
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
    AssignProcessToJobObject(job, process.hProcess);
  }
  const HANDLE paused = testEvent(process.dwProcessId, "paused");
  const HANDLE go = testEvent(process.dwProcessId, "go");
  RunResult result;
  std::thread out(drain, outRead, &result.out);
  std::thread err(drain, errRead, &result.err);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  bool killed = false;
  const auto sendSignal = [&] {
    if (options.atMoment != nullptr) options.atMoment(cwd);
    if (options.signal == SIGKILL) {
      TerminateProcess(process.hProcess, 128 + SIGKILL);
      killed = true;
    } else if (options.signal != 0) {
      // Ctrl-C on the run's console, from this process attached to it for the moment (and
      // ignoring it meanwhile: the flag would go to later runs, so it is cleared again).
      FreeConsole();
      if (AttachConsole(process.dwProcessId)) {
        SetConsoleCtrlHandler(nullptr, TRUE);
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        FreeConsole();
        SetConsoleCtrlHandler(nullptr, FALSE);
      }
    }
  };
  const std::string pauseList = options.pauseAt != nullptr ? options.pauseAt : "";
  const long pauses =
      pauseList.empty() ? 0 : 1 + std::count(pauseList.begin(), pauseList.end(), ',');
  for (long stops = 0; stops < pauses;) {
    const HANDLE waits[] = {process.hProcess, paused};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    if (++stops == pauses) {
      sendSignal();
      // The event comes to a thread of the run's own, while the run would go on: as a signal
      // pending on a stopped process acts before it goes on, the run is given that moment.
      WaitForSingleObject(process.hProcess, 2000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    SetEvent(go);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  out.join();
  err.join();
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(paused);
  CloseHandle(go);
  if (job != nullptr) CloseHandle(job);
  // A run ended by a console event, as a POSIX run ended by the signal: 128 and its number.
  result.status = code == 0xC000013A && options.signal != 0 ? 128 + options.signal
                  : killed                                  ? 128 + SIGKILL
                                                            : static_cast<int>(code);
  return result;
}

}  // namespace tarn::testing
