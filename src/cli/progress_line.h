// The extract command's progress display: one line on standard error, shown only when standard
// error is a terminal, redrawn in place a few times a second, and cleared before anything goes
// to standard output, so that the terminal shows the same lines as without it. The library's
// progress callback feeds it.
#pragma once

#include <cstdint>
#include <string>

#include "common/tarn_api.h"

namespace tarn {

// Turns the display on if standard error is a terminal, and then has `handle` feed it: a reader,
// or with `writer` a writer of format 3, which plans its inputs and then codes them, its archive
// growing a segment at a time. Call before anything goes to standard output.
void startProgress(tarn_handle* handle, bool writer = false);

// Clears the line, if it is shown, so that standard output goes on where it left off. The next
// poll draws it again.
void clearProgress();

// Clears the line if it may be shown, in one write to standard error: safe in a signal handler.
void clearProgressInHandler();

// Turns the display off and clears it.
void stopProgress();

// What the display reports.
struct ProgressFigures {
  std::int64_t archiveRead;
  std::int64_t archiveSize;  // negative: not known
  std::int64_t written;      // bytes written to extracted files, or a writer's archive
  double seconds;            // since the display was turned on
  // A writer's: its planning pass's input bytes read so far, then its bytes coded so far;
  // negative for a reader.
  std::int64_t coded = -1;
  std::int64_t codedTotal = -1;  // a writer's bytes to code; negative in its planning pass
};

// The display's line for `figures`: the share of the archive read, the bytes written, their rate
// and the time left (the last from the share read so far), without the share and the time left
// when the archive's size is not known; a writer's, in its planning pass the bytes read and their
// rate, then the share of its bytes coded, their rate, the archive written and the time left.
// Cut to `width` - 1 characters when `width` is positive, so that a terminal of that width never
// wraps it.
std::string formatProgress(const ProgressFigures& figures, int width);

}  // namespace tarn
