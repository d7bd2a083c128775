#include "common/alloc.h"

#include "common/messages.h"
#include "common/report.h"

namespace tarn {

void* allocZeroedBytes(std::size_t count) {
  // calloc of a large block maps fresh pages, which the system hands out already zero.
  void* p = std::calloc(count == 0 ? 1 : count, 1);
  if (p == nullptr) fatal(msg::kOutOfMemory);
  return p;
}

}  // namespace tarn
