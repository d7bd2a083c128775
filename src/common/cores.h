// The cores that this process may run on.
#pragma once

#include "platform/platform.h"

namespace tarn {

// The cores of the process's affinity mask (on Windows, of every processor group), at least 1.
inline int usableCores() { return platform::usableCores(); }

}  // namespace tarn
