// The one way tarn's process ends.
#pragma once

namespace tarn {

// Ends the process with `status`. Standard output is flushed first; if it cannot be written, the
// status becomes 1 and a note goes to standard error. Open files are flushed and closed by the
// run-time, so a partly written archive or output stays in place.
//
// This function is defined alone in process_exit.cpp so that a fuzz build can link its own
// definition, one that unwinds instead of ending the process.
[[noreturn]] void exitProcess(int status);

}  // namespace tarn
