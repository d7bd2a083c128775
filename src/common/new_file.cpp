#include "common/new_file.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/unfinished_file.h"

namespace tarn {

NewFile createNewFile(const std::string& path) {
  int error = 0;
  {
    // No signal between the creation and the hold, which would leave the file behind.
    const SignalsHeldBack heldBack;
    // "x": created exclusively, which also refuses a symbolic link at the path, dangling or not.
    if (std::FILE* const file = std::fopen(path.c_str(), "wbx")) {
      holdUnfinished(path, file);
      return {NewFile::Status::created, file};
    }
    error = errno;
  }
  std::error_code ec;
  const bool exists =
      std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  if (error == EEXIST || (!ec && exists)) return {NewFile::Status::exists, nullptr};
  return {NewFile::Status::failed, nullptr};
}

}  // namespace tarn
