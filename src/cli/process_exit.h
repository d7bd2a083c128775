// The one way tarn's process ends.
#pragma once

namespace tarn {

// Ends the process with `status`. Standard output is flushed first; if it cannot be written, the
// status becomes 1 and a note goes to standard error. With a status other than 0, the files that
// the run's handle holds as unfinished are removed, and files without a name go with the
// process; every other file it wrote is complete, and open files are flushed and closed by the
// run-time.
[[noreturn]] void exitProcess(int status);

}  // namespace tarn
