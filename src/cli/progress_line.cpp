#include "cli/progress_line.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "common/messages.h"
#include "platform/platform.h"

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

// The first line appears this long after the start, so that a quick extraction shows none and
// a slow one shows it well within its first second; then it is redrawn at most this often.
constexpr Clock::duration kFirstDraw = std::chrono::milliseconds(100);
constexpr Clock::duration kRedrawInterval = std::chrono::milliseconds(250);
// The time left is shown up to 99:59:59; an estimate beyond says little more.
constexpr double kLongestTimeLeft = 99 * 3600 + 59 * 60 + 59;

struct Display {
  bool on = false;
  bool writer = false;
  bool shown = false;
  Clock::time_point start;
  Clock::time_point drawn;
  Clock::time_point passStart;  // what the rate counts from: the start, or a writer's coding
  bool coding = false;          // a writer past its planning pass
};
Display display;
// Whether the line may be on the terminal, for a signal handler: set before a line is drawn and
// cleared after it has been, so that a handler clears too often rather than too seldom.
std::atomic<bool> lineOnTerminal{false};

// Standard output's buffer while the display is on and standard output is a terminal too. The C
// library's own holds 1 KiB there, and a longer line would reach the terminal in parts, the first
// of them where the display is then drawn over it. Lines up to this size arrive whole.
char terminalLineBuffer[1 << 16];

std::string formatText(const char* format, auto... values) {
  char text[128];
  const int n = std::snprintf(text, sizeof text, format, values...);
  return std::string(text, static_cast<std::size_t>(std::clamp(n, 0, int{sizeof text} - 1)));
}

// A byte count in decimal units with one decimal, as "512 B", "1.5 kB" or "2.1 GB".
std::string formatBytes(double bytes) {
  if (bytes < 999.5) return formatText(msg::kProgressBytes, bytes);
  double scaled = bytes / 1000;
  std::size_t unit = 0;
  // 999.95 would print as 1000.0 of a unit: one unit up instead.
  while (scaled >= 999.95 && unit + 1 < std::size(msg::kProgressUnits)) {
    scaled /= 1000;
    ++unit;
  }
  return formatText(msg::kProgressScaledBytes, scaled, msg::kProgressUnits[unit]);
}

std::string formatDuration(double seconds) {
  const auto total = std::llround(std::clamp(seconds, 0.0, kLongestTimeLeft));
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  if (hours > 0) return formatText(msg::kProgressHours, hours, minutes, total % 60);
  return formatText(msg::kProgressMinutes, minutes, total % 60);
}

// The width of the terminal on standard error, 0 if it does not say.
int terminalWidth() {
  int columns = 0;
  platform::errorIsTerminal(columns);
  return columns;
}

void draw(const tarn_progress& progress, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - display.passStart).count();
  const ProgressFigures figures =
      display.writer ? ProgressFigures{0,
                                       -1,
                                       progress.written,
                                       seconds,
                                       progress.archive_read,
                                       progress.archive_size}
                     : ProgressFigures{progress.archive_read, progress.archive_size,
                                       progress.written, seconds};
  // One write, so that the terminal never shows half a line.
  std::string line = msg::kProgressLineStart;
  line += formatProgress(figures, terminalWidth());
  line += msg::kProgressLineEnd;
  lineOnTerminal.store(true);
  std::fwrite(line.data(), 1, line.size(), stderr);
  display.shown = true;
  display.drawn = now;
}

// The library's progress callback: redraws the line when a redraw is due.
int onProgress(void*, const tarn_progress* progress) {
  if (!display.on) return 0;
  const Clock::time_point now = Clock::now();
  // A writer's rate and time left are those of its coding pass, from the end of its planning.
  if (display.writer && !display.coding && progress->archive_size >= 0) {
    display.coding = true;
    display.passStart = now;
  }
  if (now - display.start < kFirstDraw) return 0;
  if (display.shown && now - display.drawn < kRedrawInterval) return 0;
  draw(*progress, now);
  return 0;
}

}  // namespace

void startProgress(tarn_handle* handle, bool writer) {
  int columns = 0;
  if (!platform::errorIsTerminal(columns)) return;
  if (platform::outputIsTerminal()) {
    std::setvbuf(stdout, terminalLineBuffer, _IOLBF, sizeof terminalLineBuffer);
  }
  display = Display{};
  display.on = true;
  display.writer = writer;
  display.start = Clock::now();
  display.passStart = display.start;
  tarn_set_progress_callback(handle, onProgress, nullptr);
}

void clearProgress() {
  if (!display.shown) return;
  std::fputs(msg::kProgressClear, stderr);
  display.shown = false;
  lineOnTerminal.store(false);
}

void clearProgressInHandler() {
  if (lineOnTerminal.load()) {
    platform::writeErrorInHandler(msg::kProgressClear, sizeof msg::kProgressClear - 1);
  }
}

void stopProgress() {
  clearProgress();
  display = Display{};
}

namespace {

// The time the `left` bytes take at the pace of the `done` ones in `seconds`.
std::string timeLeft(double seconds, std::int64_t left, std::int64_t done) {
  const double time = seconds * static_cast<double>(left) / static_cast<double>(done);
  return formatText(msg::kProgressLeft, formatDuration(time).c_str());
}

// `line` cut to `width` - 1 characters when `width` is positive.
std::string fitted(std::string line, int width) {
  if (width > 0 && line.size() >= static_cast<std::size_t>(width)) {
    line.resize(static_cast<std::size_t>(width - 1));
  }
  return line;
}

// A writer's line: in its planning pass the inputs read and their rate; then the share of the
// bytes to code coded, their rate, the archive so far and the time left.
std::string writerLine(const ProgressFigures& figures) {
  const auto coded = static_cast<double>(figures.coded);
  const double rate = figures.seconds > 0 ? coded / figures.seconds : 0;
  if (figures.codedTotal < 0) {
    return formatText(msg::kProgressPlanning, formatBytes(coded).c_str(),
                      formatBytes(rate).c_str());
  }
  const std::int64_t done = std::clamp<std::int64_t>(figures.coded, 0, figures.codedTotal);
  const int percent =
      figures.codedTotal > 0 ? static_cast<int>(done * 100 / figures.codedTotal) : 100;
  std::string line =
      formatText(msg::kProgressCodedShare, percent,
                 formatBytes(static_cast<double>(figures.codedTotal)).c_str(),
                 formatBytes(rate).c_str()) +
      formatText(msg::kProgressArchive, formatBytes(static_cast<double>(figures.written)).c_str());
  if (done > 0) line += timeLeft(figures.seconds, figures.codedTotal - done, done);
  return line;
}

}  // namespace

std::string formatProgress(const ProgressFigures& figures, int width) {
  if (figures.coded >= 0) return fitted(writerLine(figures), width);
  std::string line;
  const bool sized = figures.archiveSize > 0;
  const std::int64_t read =
      sized ? std::clamp<std::int64_t>(figures.archiveRead, 0, figures.archiveSize) : 0;
  if (sized) {
    const auto percent = static_cast<int>(read * 100 / figures.archiveSize);
    line += formatText(msg::kProgressShare, percent,
                       formatBytes(static_cast<double>(figures.archiveSize)).c_str());
  }
  const auto written = static_cast<double>(figures.written);
  const double rate = figures.seconds > 0 ? written / figures.seconds : 0;
  line +=
      formatText(msg::kProgressWritten, formatBytes(written).c_str(), formatBytes(rate).c_str());
  if (sized && read > 0) line += timeLeft(figures.seconds, figures.archiveSize - read, read);
  return fitted(line, width);
}

}  // namespace tarn
