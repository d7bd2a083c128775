// Creating a file that must not exist yet.
#pragma once

#include <cstdio>
#include <string>

#include "common/unfinished_file.h"

namespace tarn {

struct NewFile {
  enum class Status { created, exists, failed };
  Status status;
  std::FILE* file = nullptr;  // open for writing when created, else null
  int error = 0;              // failed: the system's reason (errno)
  UnfinishedFile hold = {};   // created: the hold on it, until it is complete
};

// Creates `path` for writing in one exclusive step: nothing that exists at the path in any form
// (a file, also an unreadable one, a folder, a symbolic link, also a dangling one) is opened,
// followed or truncated. A file created is held as one of the run's unfinished ones
// (unfinished_file.h) until its hold is let go.
NewFile createNewFile(const std::string& path);

}  // namespace tarn
