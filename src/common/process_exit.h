// The one way tarn's process ends.
#pragma once

namespace tarn {

// Ends the process with `status`. Standard output is flushed first; if it cannot be written, the
// status becomes 1 and a note goes to standard error. With a status other than 0, the files that
// the run holds as unfinished (unfinished_file.h) are removed, and files without a name go with
// the process; every other file it wrote is complete, and open files are flushed and closed by
// the run-time.
//
// This function is defined alone in process_exit.cpp so that a fuzz build can link its own
// definition, one that unwinds instead of ending the process.
[[noreturn]] void exitProcess(int status);

}  // namespace tarn
