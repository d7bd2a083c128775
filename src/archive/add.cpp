#include "archive/add.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "coder/block_stream.h"
#include "common/block_format.h"
#include "common/messages.h"
#include "common/report.h"

namespace tarn {

namespace {

namespace fs = std::filesystem;

// How an input is opened. A file argument is opened as the user named it, through links; a file
// met inside a folder only as the regular file it was listed as.
enum class Reach { followLinks, regularOnly };

// Opens `path` for reading only if it is a regular file, without following a link and without
// waiting on a fifo, either of which may have taken the place of the file since its folder was
// read (on a regular file, O_NONBLOCK changes nothing). None if it cannot be opened; `notRegular`
// tells whether that is because it is something else.
std::FILE* openRegularFile(const char* path, bool& notRegular) {
  notRegular = false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    notRegular = errno == ELOOP;  // a link
    return nullptr;
  }
  struct stat status {};
  std::FILE* file = nullptr;
  if (fstat(fd, &status) == 0) {
    notRegular = !S_ISREG(status.st_mode);
    if (!notRegular) file = fdopen(fd, "rb");
  }
  if (file == nullptr) close(fd);
  return file;
}

// Appends the file `name`, or reports why not: it is the archive itself, or it cannot be opened
// (also when it has vanished since its folder was read).
void addInput(const std::string& name, std::uint8_t mode, AddContext& context, Reach reach) {
  const char* const text = name.c_str();
  std::error_code ec;
  if (fs::equivalent(name, context.archive().name(), ec)) {
    say(msg::kArchiveIntoItself, text);
    return;
  }
  bool notRegular = false;
  // An empty name fails here too, so no entry name is ever empty.
  std::FILE* const file =
      reach == Reach::followLinks ? std::fopen(text, "rb") : openRegularFile(text, notRegular);
  if (file == nullptr) {
    say(notRegular ? msg::kNotRegularFile : msg::kFileNotFound, text);
    return;
  }
  ByteReader input(file);
  if (!writeEntry(name, input, mode, context)) fatal(msg::kCannotReadFile, text);
}

// Adds every regular file below the folder `path`, depth first and each folder's entries in the
// byte order of their names, so that one tree always gives one archive. Links inside are never
// followed. A folder is read in full before anything below it is added, so the walk holds one
// folder open at a time; a folder that cannot be read in full adds nothing.
void addFolder(const std::string& path, std::uint8_t mode, AddContext& context) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    say(msg::kCannotReadFolder, path.c_str());
    return;
  }
  // std::string compares its characters as unsigned bytes, whatever the locale.
  std::sort(names.begin(), names.end());
  // One slash between the folder and the name below it, also after "proj/" or "/".
  const std::string prefix = path.substr(0, path.find_last_not_of('/') + 1) + '/';
  for (const std::string& entry : names) {
    const std::string name = prefix + entry;
    if (name.size() > static_cast<std::size_t>(kMaxNameLength)) {
      say(msg::kNameTooLong, name.c_str());
      continue;
    }
    switch (fs::symlink_status(name, ec).type()) {
      case fs::file_type::directory:
        addFolder(name, mode, context);
        break;
      case fs::file_type::regular:
        addInput(name, mode, context, Reach::regularOnly);
        break;
      case fs::file_type::not_found:  // vanished since the folder was read
      case fs::file_type::none:       // cannot be examined, so cannot be opened either
        say(msg::kFileNotFound, name.c_str());
        break;
      default:  // a link, fifo, socket or device: neither followed nor read
        say(msg::kNotRegularFile, name.c_str());
        break;
    }
  }
}

}  // namespace

std::uint8_t* AddContext::transferBuffer() {
  if (!transferBuffer_) transferBuffer_ = allocZeroed<std::uint8_t>(kStoredBlockSize);
  return transferBuffer_.get();
}

void addFile(const std::string& name, std::uint8_t mode, AddContext& context) {
  if (name.size() > static_cast<std::size_t>(kMaxNameLength)) {
    say(msg::kNameTooLong, name.c_str());
    return;
  }
  std::error_code ec;
  if (fs::is_directory(name, ec)) {
    addFolder(name, mode, context);
    return;
  }
  addInput(name, mode, context, Reach::followLinks);
}

bool writeEntry(const std::string& name, ByteReader& input, std::uint8_t mode,
                AddContext& context) {
  ByteWriter& archive = context.archive();
  archive.write(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  say(msg::kAddEcho, name.c_str());
  const bool complete = mode == kStoredMode ? storeFile(input, archive, context.transferBuffer())
                                            : compressFile(input, archive, context.compressor());
  if (!complete) return false;
  say("\n");
  return true;
}

bool storeFile(ByteReader& input, ByteWriter& archive, std::uint8_t* transferBuffer) {
  for (bool first = true;; first = false) {
    const std::size_t n = input.read(transferBuffer, AddContext::kStoredBlockSize);
    if (input.failed()) return false;
    if (!first && n == 0) return true;
    const auto size = static_cast<std::uint32_t>(n);
    writeBlockHeader(archive, kStoredMode, size, size);
    archive.write(transferBuffer, n);
  }
}

}  // namespace tarn
