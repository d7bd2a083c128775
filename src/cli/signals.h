// The signals that end a run, and what they remove.
#pragma once

#include "common/tarn_api.h"

namespace tarn {

// From now on SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and closing the console)
// end the run: the unfinished files of `handle` (the archive being written, a hidden file being
// extracted) are removed, the progress display is cleared, and the process ends by that same
// signal (on Windows with status 0xC000013A). A signal that the process was started with ignored
// stays ignored. A write past the file-size limit fails as any failed write does, instead of
// ending the process by SIGXFSZ. `handle` must live until the process ends.
void endRunOnSignals(tarn_handle* handle);

// Removes the unfinished files of the handle given to endRunOnSignals(), if any: the run ends
// with a failure.
void removeRunUnfinished();

}  // namespace tarn
