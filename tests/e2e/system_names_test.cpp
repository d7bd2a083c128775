// Names whose meaning differs between systems: on Windows a backslash, a drive, a stream, a share,
// a device or a trailing dot or space would lead a file elsewhere than a file of that name in the
// folder, and is refused as ".." is; on POSIX each is an ordinary name. Names that differ only in
// case name one file on Windows. Names outside any code page, and a folder operand given with
// Windows' separator, are stored in UTF-8 with '/', as the same tree gives on every system.
#include <string>
#include <vector>

#include "e2e/e2e_case.h"

namespace tarn::testing {
namespace {

// Two compressed entries, "first" (401 bytes) and "second" (300 bytes), made by tarn itself.
const Bytes kPair = readFile(testDataDir() / "e2e/pair.trn");
const Bytes kFirst = readFile(testDataDir() / "e2e/first");
const Bytes kSecond = readFile(testDataDir() / "e2e/second");
const std::string kTail = "\nsecond \n<sec> sec\n";

// The pair with the first entry's stored name replaced; its compressed blocks are unchanged.
Bytes pairNamed(const std::string& name) { return header() + name + kPair.substr(4 + 5); }

// The extraction of the pair whose first entry is `name`: refused on Windows, an ordinary file
// on POSIX.
E2ECase leadsElsewhereOnWindows(const std::string& what, const std::string& name) {
  E2ECase c{what, {{"arch.trn", pairNamed(name)}}, {"x", "arch.trn"}, "", 0};
  if (kWindows) {
    c.out = "\nUnsafe file name, skipping: " + name + " " + kTail;
    c.status = 1;
    c.created = {{"second", kSecond}};
  } else {
    c.out = "\n" + name + " " + kTail;
    c.created = {{name, kFirst}, {"second", kSecond}};
  }
  return c;
}

std::vector<E2ECase> namesThatLeadElsewhere() {
  return {
      leadsElsewhereOnWindows("a parent through a backslash", "..\\escape.txt"),
      leadsElsewhereOnWindows("parents in the middle through backslashes", "a\\..\\..\\deep.txt"),
      leadsElsewhereOnWindows("a drive", "C:x"),
      leadsElsewhereOnWindows("a share", "\\\\server\\s\\x"),
      leadsElsewhereOnWindows("a long path's prefix", "\\\\?\\C:\\x"),
      leadsElsewhereOnWindows("a stream", "x:stream"),
      leadsElsewhereOnWindows("a device", "CON"),
      leadsElsewhereOnWindows("a device in lower case", "nul"),
      leadsElsewhereOnWindows("a device with an extension", "aux.txt"),
      leadsElsewhereOnWindows("a numbered device with two extensions", "com1.tar.gz"),
      leadsElsewhereOnWindows("a trailing dot and space", "trail. "),
      leadsElsewhereOnWindows("a trailing dot", "trail."),
  };
}

class LeadsElsewhere : public ::testing::TestWithParam<E2ECase> {};
TEST_P(LeadsElsewhere, OnWindowsOnly) { runCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Names, LeadsElsewhere, ::testing::ValuesIn(namesThatLeadElsewhere()),
                         caseName);

// A device as a folder of the path leads elsewhere as much as a device as the file.
E2ECase deviceFolder() {
  E2ECase c = leadsElsewhereOnWindows("a device as a folder", "d/LPT1/x");
  if (!kWindows) c.created = {{"d/LPT1/x", kFirst}, {"second", kSecond}};
  return c;
}

const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC.txt";  // 日本.txt, in no Windows code page
                                                               // of Western Europe

std::vector<E2ECase> namesOfOneSystem() {
  const Bytes cased = header() + storedEntry("A.txt", "upper") + storedEntry("a.txt", "lower");
  return {
      deviceFolder(),
      // One file on Windows, whose second name finds the first there.
      kWindows ? E2ECase{"names that differ only in case",
                         {{"arch.trn", cased}},
                         {"x", "arch.trn"},
                         "\nA.txt \nCannot overwrite file, skipping: a.txt \n<sec> sec\n",
                         0,
                         {{"A.txt", "upper"}}}
               : E2ECase{"names that differ only in case",
                         {{"arch.trn", cased}},
                         {"x", "arch.trn"},
                         "\nA.txt \na.txt \n<sec> sec\n",
                         0,
                         {{"A.txt", "upper"}, {"a.txt", "lower"}}},
      // The same bytes stored and given back, whatever the code page.
      {"a name outside the code page, created",
       {{kJapanese, "nihon"}},
       {"a", "arch.trn", "-s", kJapanese},
       kJapanese + " \n-> " +
           std::to_string(header().size() + storedEntry(kJapanese, "nihon").size()) +
           " in <sec> sec\n",
       0,
       {{"arch.trn", header() + storedEntry(kJapanese, "nihon")}}},
      {"a name outside the code page, extracted",
       {{"arch.trn", header() + storedEntry(kJapanese, "nihon")}},
       {"x", "arch.trn"},
       "\n" + kJapanese + " \n<sec> sec\n",
       0,
       {{kJapanese, "nihon"}}},
      // Windows' separator in a folder operand is a separator there, and stored as '/'; on POSIX
      // it is part of a name that is not there.
      kWindows ? E2ECase{"a folder operand given with a backslash",
                         {{"proj/sub/a.txt", "a"}},
                         {"a", "arch.trn", "-s", "proj\\sub"},
                         "proj/sub/a.txt \n-> " +
                             std::to_string(header().size() +
                                            storedEntry("proj/sub/a.txt", "a").size()) +
                             " in <sec> sec\n",
                         0,
                         {{"arch.trn", header() + storedEntry("proj/sub/a.txt", "a")}}}
               : E2ECase{"a folder operand given with a backslash",
                         {{"proj/sub/a.txt", "a"}},
                         {"a", "arch.trn", "-s", "proj\\sub"},
                         "File not found: proj\\sub\n-> 4 in <sec> sec\n",
                         0,
                         {{"arch.trn", header()}}},
  };
}

class OneSystem : public ::testing::TestWithParam<E2ECase> {};
TEST_P(OneSystem, Behaves) { runCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Names, OneSystem, ::testing::ValuesIn(namesOfOneSystem()), caseName);
INSTANTIATE_TEST_SUITE_P(NamesFormat2, OneSystem,
                         ::testing::ValuesIn(inFormat2(namesOfOneSystem())), caseName);

}  // namespace
}  // namespace tarn::testing
