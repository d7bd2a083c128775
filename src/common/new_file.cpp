#include "common/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tarn {

NewFile createNewFile(const std::string& path) {
  int error = 0;
  {
    // No signal between the creation and the hold, which would leave the file behind.
    const SignalsHeldBack heldBack;
    // "x": created exclusively, which also refuses a symbolic link at the path, dangling or not.
    if (std::FILE* const file = std::fopen(path.c_str(), "wbx")) {
      return {NewFile::Status::created, file, 0, UnfinishedFile(AT_FDCWD, path, fileno(file))};
    }
    error = errno;
  }
  struct stat status {};
  if (error == EEXIST || lstat(path.c_str(), &status) == 0) return {NewFile::Status::exists};
  return {NewFile::Status::failed, nullptr, error};
}

}  // namespace tarn
