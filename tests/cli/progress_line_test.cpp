/*
 * Checks the text of the progress line against a table of cases, each pairing a set of figures and
 * a terminal width with the exact line expected. One test walks the table and makes a single
 * formatting call per case, so a new case needs only a new row.
 */
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

struct LineCase {
  const char* what;
  // Filled by position, so the order of the values matters. A fifth value, even 0, turns the line
  // into the planning form, and a sixth into the coding form; rows that leave them out get the
  // plain form.
  ProgressFigures figures;
  // 0 means no cut; otherwise at most width - 1 characters are kept, so 20 leaves the 19 of " 25%
  // of 4.0 MB read".
  int width;
  std::string line;
};

// Time left scales the time passed by what remains: 1 MB of 4 MB in 2.0 s leaves 2.0 * 3 / 1 = 6
// s.
const LineCase kLines[] = {
    {"a quarter read",
     {1'000'000, 4'000'000, 2'600'000, 2.0},
     0,
     " 25% of 4.0 MB read, 2.6 MB written at 1.3 MB/s, 0:06 left"},
    {"size not known: no share, no time left", {500, -1, 999, 1.0}, 0, "999 B written at 999 B/s"},
    {"just below a megabyte", {0, -1, 999'949, 1.0}, 0, "999.9 kB written at 999.9 kB/s"},
    {"what would print as 1000.0 kB is a megabyte",
     {0, -1, 999'950, 1.0},
     0,
     "1.0 MB written at 1.0 MB/s"},
    {"terabytes", {0, -1, 1'500'000'000'000, 1000.0}, 0, "1.5 TB written at 1.5 GB/s"},
    {"hours left", {1, 2, 0, 12345.0}, 0, " 50% of 2 B read, 0 B written at 0 B/s, 3:25:45 left"},
    {"everything read", {4, 4, 0, 1.5}, 0, "100% of 4 B read, 0 B written at 0 B/s, 0:00 left"},
    {"nothing read yet, no time passed: no estimate, no division by zero",
     {0, 1000, 0, 0.0},
     0,
     "  0% of 1.0 kB read, 0 B written at 0 B/s"},
    {"an estimate past 99 hours is shown as 99:59:59",
     {1, 1'000'000'000'000, 0, 10.0},
     0,
     "  0% of 1.0 TB read, 0 B written at 0 B/s, 99:59:59 left"},
    {"cut one short of the terminal's width",
     {1'000'000, 4'000'000, 2'600'000, 2.0},
     20,
     " 25% of 4.0 MB read"},
    {"a width that fits the line leaves it whole",
     {1'000'000, 4'000'000, 2'600'000, 2.0},
     80,
     " 25% of 4.0 MB read, 2.6 MB written at 1.3 MB/s, 0:06 left"},
    {"a terminal of one column shows nothing", {0, -1, 0, 1.0}, 1, ""},
    {"a writer's planning pass: its inputs read and their rate",
     {0, -1, 4, 4.0, 48'200'000},
     0,
     "planning: 48.2 MB read at 12.1 MB/s"},
    {"a writer's planning pass, nothing read yet",
     {0, -1, 4, 0.0, 0},
     0,
     "planning: 0 B read at 0 B/s"},
    {"a writer's coding pass: the share coded, the rate, the archive and the time left",
     {0, -1, 9'800'000, 4.0, 48'200'000, 120'500'000},
     0,
     " 40% of 120.5 MB coded at 12.1 MB/s, 9.8 MB written, 0:06 left"},
    {"a writer's coding pass, nothing coded yet: no estimate",
     {0, -1, 4, 0.0, 0, 1000},
     0,
     "  0% of 1.0 kB coded at 0 B/s, 4 B written"},
    {"a writer with nothing to code",
     {0, -1, 4, 0.0, 0, 0},
     0,
     "100% of 0 B coded at 0 B/s, 4 B written"},
    {"a writer's, cut", {0, -1, 9'800'000, 4.0, 48'200'000, 120'500'000}, 12, " 40% of 120"},
};

TEST(Progress, Line) {
  for (const LineCase& c : kLines) {
    // Names the row in a failure, as all rows share one expectation.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(formatProgress(c.figures, c.width), c.line);
  }
}

}  // namespace
}  // namespace tarn
