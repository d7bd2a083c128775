// The extract command's progress display: one line on standard error, shown only when standard
// error is a terminal, redrawn in place a few times a second, and cleared before anything goes
// to standard output, so that the terminal shows the same lines as without it.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_stream.h"

namespace tarn {

// The byte loops of extraction count what they produce here; every kProgressPollBytes bytes they
// call pollProgress(), which reads the clock and redraws when due. The per-byte cost is one
// subtraction and one test, display or not.
inline constexpr std::int32_t kProgressPollBytes = 1 << 14;
inline std::int32_t progressCountdown = kProgressPollBytes;

// Redraws the display if it is on and a redraw is due. Cheap enough to call once per entry.
void pollProgress();

inline void countProgress(std::int32_t bytes) {
  progressCountdown -= bytes;
  if (progressCountdown <= 0) [[unlikely]]
    pollProgress();
}

// Turns the display on if standard error is a terminal. `archive` is read from here on; it holds
// `archiveSize` bytes in all (negative: not known). Call before anything goes to standard output.
void startProgress(const ByteReader& archive, std::int64_t archiveSize);

// Counts `output`, the file now being written (null: none), after the files before it. The
// previous output must still be open: its bytes are taken into the total now.
void trackOutput(const ByteWriter* output);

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
  std::int64_t written;      // bytes written to extracted files
  double seconds;            // since the display was turned on
};

// The display's line for `figures`: the share of the archive read, the bytes written, their rate
// and the time left (the last from the share read so far), without the share and the time left
// when the archive's size is not known. Cut to `width` - 1 characters when `width` is positive,
// so that a terminal of that width never wraps it.
std::string formatProgress(const ProgressFigures& figures, int width);

}  // namespace tarn
