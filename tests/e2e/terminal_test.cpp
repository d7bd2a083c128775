// The progress display of the extract and test commands on a terminal, in either format: it shows
// there, fits the terminal, is cleared before standard output goes on, and changes nothing that
// standard output says.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_case.h"
#include "support/tarn_runner.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// Several entries, stored and compressed, some skipped: lines of every kind on standard output.
const std::string kArchive = (testDataDir() / "golden/mixed.trn").string();
constexpr unsigned short kColumns = 60;

// The run's options: a terminal of kColumns, and a pause once the first entry's file exists, so
// that the display is due however fast the rest of the extraction goes. Formats 2 and 3 name a
// segment's files in one burst once it is decoded: such a run stands still before its first
// message.
RunOptions onTerminal(bool withStdout, bool segmented = false) {
  RunOptions options;
  options.terminalColumns = kColumns;
  options.stdoutOnTerminal = withStdout;
  if (segmented) {
    options.pauseAt = "1,2";
  } else {
    options.pauseOnceExists = "ab";
  }
  return options;
}

// `text` with the time of its closing timing line replaced by "<sec>".
std::string withTimeToken(const std::string& text) {
  const std::size_t end = text.rfind(" sec\n");
  if (end == std::string::npos) return text;
  const std::size_t start = text.rfind('\n', end) + 1;
  return text.substr(0, start) + "<sec>" + text.substr(end);
}

// The lines drawn on a terminal that received only the display: each "\r", the line, "\033[K";
// a clear is "\r\033[K". Anything else fails the test.
std::vector<std::string> drawnLines(const std::string& terminal) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < terminal.size();) {
    const std::size_t end = terminal.find("\033[K", at);
    if (terminal[at] != '\r' || end == std::string::npos) {
      ADD_FAILURE() << "not a line of the display at " << at << ": " << terminal.substr(at);
      break;
    }
    if (end > at + 1) lines.push_back(terminal.substr(at + 1, end - at - 1));
    at = end + 3;
  }
  return lines;
}

// What a terminal shows after receiving `bytes`: carriage returns, line feeds (as the new lines
// that a terminal makes of them), erasing to the end of the line and plain characters.
std::string screen(const std::string& bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string& line = lines.back();
    if (bytes[i] == '\r') {
      column = 0;
    } else if (bytes[i] == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (bytes.compare(i, 3, "\033[K") == 0) {
      line.resize(std::min(column, line.size()));
      i += 2;
    } else {
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = bytes[i];
    }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  return text;
}

// Extracts `archive` twice, into dir/piped without a terminal and into dir/shown with one.
std::pair<RunResult, RunResult> extractPipedAndShown(const TempDir& dir, bool stdoutOnTerminal,
                                                     const std::string& archive = kArchive) {
  fs::create_directories(dir / "piped");
  fs::create_directories(dir / "shown");
  return {
      runTarn(dir / "piped", {"x", archive}),
      runTarn(dir / "shown", {"x", archive}, onTerminal(stdoutOnTerminal, archive != kArchive))};
}

// Formats 2 and 3 count the archive's bytes that their threads have decoded; their test command
// shows the line too. Format 3's files lie across segments of 16 KiB, and come in bursts as
// segments are done.
TEST(Terminal, ProgressOnStandardErrorLeavesStandardOutputAsItIs) {
  SKIP_UNLESS_RUNS_HERE(onTerminal(false));
  TempDir dir;
  writeFile(dir / "mixed2.trn", toFormat2(readFile(kArchive)));
  std::vector<Node> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back({"f" + std::to_string(i), randomBytes(20000, static_cast<std::uint32_t>(i))});
  }
  files.push_back({"copy", files[2].content});
  const Bytes format3 = format3Archive(files, 16 << 10);
  writeFile(dir / "files3.trn", format3);
  char size3[16];
  std::snprintf(size3, sizeof size3, "%.1f kB", static_cast<double>(format3.size()) / 1000);
  for (const auto& [archive, size] : {std::pair<std::string, std::string>{kArchive, "94.4 kB"},
                                      {(dir / "mixed2.trn").string(), "94.7 kB"},
                                      {(dir / "files3.trn").string(), size3}}) {
    SCOPED_TRACE(archive);
    fs::remove_all(dir / "piped");
    fs::remove_all(dir / "shown");
    const auto [piped, shown] = extractPipedAndShown(dir, false, archive);
    ASSERT_EQ(piped.status, 0) << piped.out;
    ASSERT_EQ(shown.status, 0) << shown.out;
    EXPECT_EQ(piped.err, "");  // no terminal: nothing on standard error
    EXPECT_TRUE(matchesWithTiming(shown.out, withTimeToken(piped.out))) << shown.out;
    for (const auto& file : fs::directory_iterator(dir / "piped")) {
      EXPECT_EQ(readFile(dir / "shown" / file.path().filename()), readFile(file.path()))
          << file.path();
    }

    const std::vector<std::string> lines = drawnLines(shown.terminal);
    ASSERT_FALSE(lines.empty()) << shown.terminal;
    for (const std::string& line : lines) {
      EXPECT_LT(line.size(), kColumns) << line;
      EXPECT_EQ(line.find(std::string("% of ") + size + " read, "), 3u) << line;
      EXPECT_NE(line.find(" written at "), std::string::npos) << line;
    }
    EXPECT_TRUE(shown.terminal.ends_with("\r\033[K")) << "left on the terminal";
  }
  for (const char* archive : {"mixed2.trn", "files3.trn"}) {
    const RunResult tested = runTarn(dir.path(), {"t", archive}, onTerminal(false, true));
    EXPECT_EQ(tested.status, 0) << archive << ": " << tested.out;
    EXPECT_FALSE(drawnLines(tested.terminal).empty()) << archive << ": " << tested.terminal;
  }
}

TEST(Terminal, ShowsTheSameLinesWithTheDisplayAsWithout) {
  SKIP_UNLESS_RUNS_HERE(onTerminal(true));
  TempDir dir;
  const auto [piped, shown] = extractPipedAndShown(dir, true);
  ASSERT_EQ(shown.status, 0) << shown.terminal;
  EXPECT_NE(shown.terminal.find("% of 94.4 kB read, "), std::string::npos) << shown.terminal;
  EXPECT_TRUE(matchesWithTiming(screen(shown.terminal), withTimeToken(screen(piped.out))))
      << screen(shown.terminal);
}

// Format 3's create command shows both its passes there: the planning pass reading the inputs,
// then the coding pass; standard output is the same. On one thread, the run stands still at its
// first line, so that the display is due as the planning pass reads, and at the last line of that
// pass, so that it is due again as the coding begins.
TEST(Terminal, CreatingInFormatThreeShowsBothPasses) {
  SKIP_UNLESS_RUNS_HERE({.terminalColumns = kColumns});
  TempDir dir;
  writeFile(dir / "big", randomBytes(20 << 20, 5));
  writeFile(dir / "text", textLike(100000, 6));
  const std::vector<std::string> arguments = {"a", "-p", "piped.trn", "-s", "big", "-c", "text"};
  const RunResult piped = runTarn(dir.path(), arguments, {.threads = "1"});
  ASSERT_EQ(piped.status, 0) << piped.out;
  EXPECT_EQ(piped.err, "");
  RunOptions options{.terminalColumns = kColumns, .threads = "1", .pauseAt = "1,4"};
  std::vector<std::string> shownArguments = arguments;
  shownArguments[2] = "shown.trn";
  const RunResult shown = runTarn(dir.path(), shownArguments, options);
  ASSERT_EQ(shown.status, 0) << shown.out;
  const std::string expected = piped.out.substr(0, piped.out.rfind(" in ") + 4) + "<sec> sec\n";
  EXPECT_TRUE(matchesWithTiming(shown.out, expected)) << shown.out;
  EXPECT_EQ(readFile(dir / "shown.trn"), readFile(dir / "piped.trn"));
  const std::vector<std::string> lines = drawnLines(shown.terminal);
  ASSERT_FALSE(lines.empty()) << shown.terminal;
  bool planning = false;
  bool coding = false;
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), kColumns) << line;
    if (line.starts_with("planning: ")) {
      planning = true;
      EXPECT_NE(line.find(" read at "), std::string::npos) << line;
    } else {
      coding = true;
      EXPECT_NE(line.find("% of "), std::string::npos) << line;
      EXPECT_NE(line.find(" coded at "), std::string::npos) << line;
      EXPECT_NE(line.find(" written"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(planning) << shown.terminal;
  EXPECT_TRUE(coding) << shown.terminal;
  EXPECT_TRUE(shown.terminal.ends_with("\r\033[K")) << "left on the terminal";
}

// A signal that ends the run clears the line too. The run stands still before its first message,
// so that the line is drawn just after it, and gets the signal before its second, as it is about
// to write the second entry.
TEST(Terminal, ASignalClearsTheLine) {
  TempDir dir;
  RunOptions options;
  options.terminalColumns = kColumns;
  options.pauseAt = "1,2";
  options.signal = SIGINT;
  SKIP_UNLESS_RUNS_HERE(options);
  const RunResult shown = runTarn(dir.path(), {"x", kArchive}, options);
  EXPECT_EQ(shown.status, 128 + SIGINT);
  EXPECT_FALSE(drawnLines(shown.terminal).empty()) << shown.terminal;
  EXPECT_TRUE(shown.terminal.ends_with("\033[K\r\033[K")) << "left on the terminal";
  EXPECT_TRUE(fs::exists(dir / "ab"));
  EXPECT_FALSE(fs::exists(dir / "prose.txt")) << "the file being written";
}

}  // namespace
}  // namespace tarn::testing
