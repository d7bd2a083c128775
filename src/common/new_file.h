// Creating a file that must not exist yet.
#pragma once

#include <cstdio>
#include <string>

namespace tarn {

struct NewFile {
  enum class Status { created, exists, failed };
  Status status;
  std::FILE* file;  // open for writing when created, else null
};

// Creates `path` for writing in one exclusive step: nothing that exists at the path in any form
// (a file, also an unreadable one, a folder, a symbolic link, also a dangling one) is opened,
// followed or truncated. A file created is held as the run's unfinished one (unfinished_file.h)
// until finishUnfinished().
NewFile createNewFile(const std::string& path);

}  // namespace tarn
