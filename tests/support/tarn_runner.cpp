// The file helpers and inputs that the tests share, the same on every system; runTarn() and
// TempDir are each system's own (run_posix.cpp, run_win32.cpp).
#include "support/tarn_runner.h"

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tarn::testing {

// Opened in binary so that Windows neither turns CRLF into LF nor stops at a Ctrl-Z byte; an empty
// file gives empty Bytes.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(longPath(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the missing parent folders first and replaces what an existing file held.
void writeFile(const std::filesystem::path& path, const Bytes& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(longPath(path.parent_path()));
  std::ofstream out(longPath(path), std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The standard fixes the sequence of mt19937, so a size and seed give the same bytes on every
// system.
Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Draws twice per round, for the word and for what follows it: of 16 values, 0 ends a line, 1
// gives a comma and the rest a space. Plain `%` keeps the text equal everywhere, which a standard
// distribution would not promise.
Bytes textLike(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"the",   "archive", "model", "of",    "bits",   "and",
                                       "Mixer", "context", "a",     "table", "LEARNS", "to",
                                       "file",  "block",   "is",    "every", "byte",   "in"};
  std::mt19937 random(seed);
  Bytes text;
  while (text.size() < size) {
    text += kWords[random() % std::size(kWords)];
    const unsigned r = random() % 16;
    text += r == 0 ? ".\n" : r == 1 ? ", " : " ";
  }
  // The last round may overshoot, so the text can end inside a word.
  text.resize(size);
  return text;
}

std::filesystem::path testDataDir() { return TARN_TEST_DATA; }

// Flags come back with a space on both sides, so a search for " hg " cannot match part of another.
// Empty if smaps cannot be read or no mapping holds the address.
std::string mappingFlags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    // A mapping's first line starts with its range, "begin-end" in hexadecimal.
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    // Field lines such as "Size:" have their colon before the first space; a range line has it
    // later, in the device number.
    if (range >> std::hex >> begin >> dash >> end && dash == '-' &&
        line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(line.find(':') + 1) + " ";
    }
  }
  return "";
}

// For "took <sec> s" and "took 12.34 s", the literal "took " moves `a` to 5, the time moves it to
// 10, and " s" ends at 12, the whole size.
bool matchesWithTiming(const std::string& actual, const std::string& expected) {
  static const std::string kToken = "<sec>";
  std::size_t a = 0;
  std::size_t e = 0;
  while (true) {
    const std::size_t token = expected.find(kToken, e);
    const std::size_t literal = (token == std::string::npos ? expected.size() : token) - e;
    // A shorter `actual` compares unequal here, so `a` never passes its end.
    if (actual.compare(a, literal, expected, e, literal) != 0) return false;
    a += literal;
    if (token == std::string::npos) return a == actual.size();
    e = token + kToken.size();
    // Digits, a point and two digits, as "%1.2f" prints a time.
    const auto isDigit = [&](std::size_t i) {
      return i < actual.size() && actual[i] >= '0' && actual[i] <= '9';
    };
    if (!isDigit(a)) return false;
    while (isDigit(a)) ++a;
    if (a >= actual.size() || actual[a] != '.' || !isDigit(a + 1) || !isDigit(a + 2)) return false;
    a += 3;
  }
}

}  // namespace tarn::testing
