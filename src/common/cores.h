// The cores that this process may run on.
#pragma once

namespace tarn {

// The cores of the process's affinity mask, at least 1.
int usableCores();

}  // namespace tarn
