/*
 * Runs a table row as a real command: runCase makes the given nodes in a temporary folder, starts
 * the program there and compares its output, its status and the folder afterwards. Expected
 * archives are put together byte by byte in format 1; toFormat2 moves those blocks into format 2's
 * framing, while format 3's bytes come from the library's own writer. inFormat2 and inFormat3
 * derive further rows from format 1 ones, and for format 3 the expected sizes are settled only
 * when runCase starts. Permissions taken away by makeNodes have to be given back by unlockNodes
 * before the folder is read.
 */
#include "e2e/e2e_case.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "archive/format.h"
#include "archive/format3/add_format3.h"
#include "common/block_format.h"
#include "common/crc32c.h"
#include "common/tarn_api.h"

namespace tarn::testing {

namespace {

namespace fs = std::filesystem;

// Why this system cannot make `node` as the case asks, or null: on Windows a fifo, permissions
// that lock anyone out, or a link that it would not see as one (wine's links to files).
const char* cannotMake(const Node& node) {
#if defined(_WIN32)
  if (node.kind == Node::Kind::fifo) return "a fifo";
  if (node.locked || node.readOnly) return "permissions that keep a user out";
  for (const char c : node.path) {
    // The slash is not in the list because it separates folders. A zero byte is caught by the
    // first test; strchr would also report it, as it matches the end of the string.
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*\\", c) != nullptr) {
      return "a name with a character that Windows refuses";
    }
  }
#else
  // Keeps the parameter used where the Windows checks are compiled out, so that no warning about
  // it arises.
  static_cast<void>(node);
#endif
  return nullptr;
}

// Makes one node, without permissions or times, which makeNodes sets once the nodes are in place.
// An anyFile is written like a file; the two differ only when expectNodes compares them.
void make(const fs::path& root, const Node& node) {
  const fs::path path = root / utf8Path(node.path);
  switch (node.kind) {
    case Node::Kind::file:
    case Node::Kind::anyFile:
      writeFile(path, node.content);
      break;
    case Node::Kind::folder:
      fs::create_directories(path);
      break;
    case Node::Kind::link:
      if (path.has_parent_path()) fs::create_directories(path.parent_path());
      // Whether a link shows as one is known only after trying, so this is thrown here and not
      // foreseen by cannotMake.
      if (!makeLink(node.content, path)) throw CannotMake("a link this system does not see");
      break;
    case Node::Kind::fifo:
      if (path.has_parent_path()) fs::create_directories(path.parent_path());
      makeFifo(path);
      break;
  }
}

// Everything below `root`, as nodes keyed by relative path.
std::map<std::string, Node> snapshot(const fs::path& root) {
  std::map<std::string, Node> nodes;
  for (const auto& [path, kind] : treeBelow(root)) {
    // Keys are UTF-8 text relative to the root, the same form as the paths in a case, so that
    // expectNodes can look them up directly.
    const std::string relative = utf8(path);
    switch (kind) {
      case TreeKind::link:
        // The target is kept as text in the node's content, and the link is not followed: a link
        // to nothing is recorded like one that leads somewhere.
        nodes[relative] = symbolicLink(relative, linkTarget(root / path));
        break;
      case TreeKind::fifo:
        nodes[relative] = fifo(relative);  // never opened: that would wait for a writer
        break;
      case TreeKind::folder:
        nodes[relative] = folder(relative);
        break;
      case TreeKind::file:
        nodes[relative] = Node{relative, readFile(root / path)};
        break;
    }
  }
  return nodes;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::folder:
      return "folder";
    case Node::Kind::link:
      return "link to " + node.content;
    case Node::Kind::anyFile:
      return "a file";
    case Node::Kind::fifo:
      return "fifo";
    case Node::Kind::file:
      break;
  }
  // Keeps failure messages readable when a file has a megabyte. Content of 80 bytes is still
  // quoted, 81 gives just the size.
  if (node.content.size() > 80) return "file of " + std::to_string(node.content.size()) + " bytes";
  return "file \"" + node.content + "\"";
}

}  // namespace

// Makes a name googletest accepts by dropping what is not a letter or digit and putting the next
// letter in upper case: "help, short" becomes HelpShort. Descriptions that differ only in
// punctuation or spacing, or in the case of a word's first letter, give the same name, so within a
// table they must differ in more than that.
std::string testName(const std::string& description) {
  std::string name;
  bool upper = true;
  for (const char c : description) {
    // The cast is needed because isalnum is undefined for a negative char, which bytes past ASCII
    // can be.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

void makeNodes(const fs::path& root, const std::vector<Node>& nodes, bool fixedTimes) {
  // Checked for the whole list before the first node is made, so a case this system cannot hold
  // stops with the folder still untouched.
  for (const Node& node : nodes) {
    if (const char* what = cannotMake(node)) throw CannotMake(what);
  }
  // Links last, so that each finds its target in place if it has one (Windows makes a link to a
  // folder as one, and wine sees a host's link only once it leads to a folder).
  for (const Node& node : nodes) {
    if (node.kind != Node::Kind::link) make(root, node);
  }
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::link) make(root, node);
  }
  for (const Node& node : nodes) {
    // Formats 2 and 3 store permissions and time, so files that go into an archive get the same
    // 0644 and kFixedTime that toFormat2 and writtenByLibrary write. Without this the archives
    // would differ from run to run. Times are set after the content, as writing would change them
    // again.
    if (!fixedTimes || node.kind != Node::Kind::file) continue;
    const fs::path path = root / utf8Path(node.path);
    fs::permissions(path, static_cast<fs::perms>(0644));
    setModificationTime(path, {kFixedTime, 0});
  }
  // Permissions come last: a folder that is locked or read-only would refuse the nodes still to be
  // made in it.
  for (const Node& node : nodes) {
    if (node.locked) fs::permissions(root / utf8Path(node.path), fs::perms::none);
    if (node.readOnly) fs::permissions(root / utf8Path(node.path), static_cast<fs::perms>(0555));
  }
}

// Undoes the locks of makeNodes, so that the tree can be read and removed again. Folders need the
// execute bits to be entered, hence 0755 for them and 0644 for the rest.
void unlockNodes(const fs::path& root, const std::vector<Node>& nodes) {
  for (const Node& node : nodes) {
    if (!node.locked && !node.readOnly) continue;
    fs::permissions(root / utf8Path(node.path),
                    static_cast<fs::perms>(node.kind == Node::Kind::folder ? 0755 : 0644));
  }
}

namespace {

// The entries that the arguments of a case of `a` name among its given files, with their modes.
std::vector<StoredEntry> entriesNamed(const E2ECase& c) {
  std::vector<StoredEntry> entries;
  int mode = TARN_COMPRESS;
  // Starts past the command and the archive name. In a row from inFormat3, where -p stands second,
  // the third argument is the archive name itself; it adds nothing as long as no given file has
  // that name.
  for (std::size_t i = 2; i < c.arguments.size(); ++i) {
    const std::string& argument = c.arguments[i];
    if (argument == "-s" || argument == "-c") {
      mode = argument == "-s" ? TARN_STORE : TARN_COMPRESS;
      continue;
    }
    // An argument that matches no given file adds no entry, just as the command passes over a
    // missing file, and one that is repeated adds its entry again.
    for (const Node& node : c.given) {
      if (node.path != argument) continue;
      EXPECT_EQ(node.kind, Node::Kind::file) << "a case with a size limit adds files alone";
      entries.push_back({node.path, node.content, mode});
    }
  }
  return entries;
}

// A case of format 3 as it runs: its archives of format 1 made format 3's, its size line and its
// limit on the archive's size moved by the difference.
E2ECase withFormat3Archives(E2ECase c) {
  // Signed, because the other format may also turn out smaller.
  std::int64_t grown = 0;
  bool known = false;
  for (Node& node : c.created) {
    if (node.kind != Node::Kind::file || !node.content.starts_with(header())) continue;
    // Has to be built before the content is replaced, since it holds the old size, for example "->
    // 42 in ".
    const std::string before = "-> " + std::to_string(node.content.size()) + " in ";
    const Bytes format3 = toFormat3(node.content);
    grown =
        static_cast<std::int64_t>(format3.size()) - static_cast<std::int64_t>(node.content.size());
    known = true;
    node.content = format3;
    // Searches from the end because the size line comes last, and earlier output might hold the
    // same text.
    const std::size_t line = c.out.rfind(before);
    if (line != std::string::npos) {
      c.out.replace(line, before.size(), "-> " + std::to_string(format3.size()) + " in ");
    }
  }
  // The header takes 4 bytes in both formats, so a limit within it cuts at the same place and
  // stays as it is.
  if (c.options.fileSizeLimit > 4) {
    // A row whose archive cannot be finished lists no archive to measure. Its entries are then
    // written in both formats and the difference in size taken from those.
    if (!known) {
      const std::vector<StoredEntry> entries = entriesNamed(c);
      grown = static_cast<std::int64_t>(writtenByLibrary(entries, TARN_FORMAT_3).size()) -
              static_cast<std::int64_t>(writtenByLibrary(entries, TARN_FORMAT_1).size());
    }
    c.options.fileSizeLimit =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(c.options.fileSizeLimit) + grown);
  }
  return c;
}

}  // namespace

// Order matters here: what this system cannot do is skipped first, then come conversion, setup and
// run, and the folder is compared only after its permissions are back. The checks do not stop at
// the first failure, so a wrong output still gets its folder compared.
void runCase(const E2ECase& original) {
  SCOPED_TRACE(original.name);
  if (const char* what = unsupportedHere(original.options)) {
    GTEST_SKIP() << "not on this system: " << what;
  }
  for (const Node& node : original.created) {
    if (const char* what = cannotMake(node)) GTEST_SKIP() << "not on this system: " << what;
  }
  const E2ECase c = original.format == 3 ? withFormat3Archives(original) : original;
  TempDir dir;
  MAKE_NODES_OR_SKIP(dir.path(), c.given, c.format != 1);
  const RunResult result = runTarn(dir.path(), c.arguments, c.options);
  // With this variable set, the real output is printed for passing cases too, which helps when
  // expected texts have to be renewed.
  if (std::getenv("TARN_SHOW_ACTUAL") != nullptr) {
    std::printf("---- %s (status %d)\n%s\n----\n", c.name.c_str(), result.status,
                result.out.c_str());
  }
  EXPECT_TRUE(matchesWithTiming(result.out, c.out)) << "standard output:\n" << result.out;
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);

  unlockNodes(dir.path(), c.given);
  // Given nodes are expected to survive unchanged. A created node at the same path comes later in
  // the list and replaces the given one in expectNodes, so a row can state a changed file that
  // way.
  std::vector<Node> after = c.given;
  after.insert(after.end(), c.created.begin(), c.created.end());
  expectNodes(dir.path(), after);
}

void expectNodes(const fs::path& root, const std::vector<Node>& nodes) {
  std::map<std::string, Node> expected;
  for (const Node& node : nodes) {
    // A node implies the folders above it.
    for (fs::path parent = utf8Path(node.path).parent_path(); !parent.empty();
         parent = parent.parent_path()) {
      // emplace leaves a node the case has already stated, and the assignment below replaces a
      // folder that was only implied, so the order of the nodes does not matter. For dir/file this
      // adds the folder dir.
      expected.emplace(utf8(parent), folder(utf8(parent)));
    }
    expected[node.path] = node;
  }

  const std::map<std::string, Node> actual = snapshot(root);
  for (const auto& [path, node] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end()) {
      ADD_FAILURE() << "missing " << path << ": expected " << describe(node);
    } else if (node.kind == Node::Kind::anyFile) {
      // For an anyFile the content is not compared; snapshot reports it as a plain file, never as
      // anyFile.
      if (found->second.kind != Node::Kind::file) {
        ADD_FAILURE() << path << ": expected a file, found " << describe(found->second);
      }
    } else if (found->second.kind != node.kind || found->second.content != node.content) {
      ADD_FAILURE() << path << ": expected " << describe(node) << ", found "
                    << describe(found->second);
    }
  }
  // The second pass finds what the case did not mention, such as the hidden name of an unfinished
  // file left behind.
  for (const auto& [path, node] : actual) {
    if (!expected.count(path)) ADD_FAILURE() << "unexpected " << path << ": " << describe(node);
  }
}

namespace {

Bytes be64(std::uint64_t value) {
  return be32(value >> 32) + be32(static_cast<std::uint32_t>(value));
}

// Appends the CRC-32C of the bytes, high byte first, which brings the 28-byte records of format 2
// to 32.
Bytes checked(const Bytes& bytes) {
  return bytes + be32(crc32c(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool isFormat1(const Bytes& bytes) { return bytes.starts_with(header()); }

}  // namespace

// Needs a whole, well-formed format 1 archive, as the offsets are followed without checks. For the
// 19-byte example the body is 2 bytes of name, 26 of attribute block and the 13-byte stored block,
// 41 in all; with the header and two 32-byte records the result has 4 + 32 + 41 + 32 = 109 bytes.
Bytes toFormat2(const Bytes& archive) {
  Bytes body;
  std::uint64_t fileBytes = 0;
  for (std::size_t at = 4; at < archive.size();) {
    const std::size_t nameEnd = archive.find('\0', at);
    // A name stands only before an entry's first block. Later blocks begin with their zero byte at
    // once, so nameEnd equals at and no second attribute block is added.
    if (nameEnd > at) {
      body += archive.substr(at, nameEnd - at) +
              block('a', 0, 16, be32(0644) + be64(kFixedTime) + be32(0));
    }
    const auto field = [&](std::size_t offset) {
      std::uint32_t value = 0;
      for (int i = 0; i < 4; ++i)
        value = value << 8 | static_cast<std::uint8_t>(archive[offset + i]);
      return value;
    };
    // From the zero byte on, the mode is at 1, the original size at 2, the stored size at 6 and
    // the payload at 10.
    const std::uint32_t csize = field(nameEnd + 6);
    fileBytes += field(nameEnd + 2);
    body += archive.substr(nameEnd, 10 + csize);
    at = nameEnd + 10 + csize;
  }
  Bytes out("tRn\x02", 4);
  // An archive without entries gets no segment, and its end record counts 0 of them.
  if (!body.empty()) {
    out += checked(Bytes("\0S\0\0", 4) + be32(0) + be64(body.size()) + be64(0) +
                   be32(crc32c(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))) +
           body;
  }
  // The length includes the end record itself, whose 32 bytes are not yet in out.
  const std::uint64_t length = out.size() + 32;
  return out + checked(Bytes("\0E\0\0", 4) + be32(body.empty() ? 0 : 1) + be64(length) +
                       be64(fileBytes) + be32(0));
}

// Unlike toFormat3 this calls the format's writer directly, so that a test can set the segment
// size and get several segments from little data. It does not write the header itself, so that
// goes first.
Bytes format3Archive(const std::vector<Node>& files, std::int64_t segmentBytes) {
  std::vector<AddStep> steps;
  for (const Node& file : files) {
    AddStep& step = steps.emplace_back();
    step.kind = AddStep::Kind::entry;
    step.name = file.path;
    step.mode = kCompressedMode;
    step.attributes = EntryAttributes{0644, kFixedTime, 0};
    // A reader of its own bytes, which live as long as the node.
    step.input.emplace(memorySource(file.content.data(), file.content.size()));
  }
  StepList source(std::move(steps));
  std::vector<std::uint8_t> bytes;
  {
    // The writer is closed and gone before bytes is read, and bytes must outlive it, as the sink
    // fills it.
    ByteWriter archive(std::make_unique<MemorySink>(bytes), "format 3");
    writeArchiveHeader(archive, kFormatVersion3);
    Session session;
    addFormat3(source, archive, session, 2, segmentBytes);
    archive.close();
  }
  return Bytes(bytes.begin(), bytes.end());
}

std::vector<E2ECase> inFormat2(const std::vector<E2ECase>& cases) {
  std::vector<E2ECase> converted;
  for (E2ECase c : cases) {
    // A listing's sizes are the format's own; format 2's are checked where it is listed.
    if (c.arguments.empty() || c.arguments[0] == "l" || c.arguments[0] == "a") continue;
    c.name += " in format 2";
    // Also makes runCase set fixed times and permissions on the given files.
    c.format = 2;
    for (Node& node : c.given) {
      // Archives that are not format 1, such as those with wrong letters, stay as they are.
      if (node.kind == Node::Kind::file && isFormat1(node.content))
        node.content = toFormat2(node.content);
    }
    for (Node& node : c.created) {
      if (node.kind != Node::Kind::file || !isFormat1(node.content)) continue;
      const std::string before = "-> " + std::to_string(node.content.size()) + " in ";
      node.content = toFormat2(node.content);
      const std::size_t line = c.out.rfind(before);
      if (line != std::string::npos) {
        c.out.replace(line, before.size(), "-> " + std::to_string(node.content.size()) + " in ");
      }
    }
    converted.push_back(std::move(c));
  }
  return converted;
}

std::vector<E2ECase> inFormat3(const std::vector<E2ECase>& cases) {
  std::vector<E2ECase> converted;
  const std::string progressEnd(28, '\b');
  for (E2ECase c : cases) {
    if (c.arguments.empty() || c.arguments[0] != "a") continue;
    c.name += " in format 3";
    // The expected archives are still format 1 here; this value is what makes runCase exchange
    // them.
    c.format = 3;
    c.arguments.insert(c.arguments.begin() + 1, "-p");
    // A progress line is 28 characters, then as many backspaces.
    for (std::size_t at; (at = c.out.find(progressEnd)) != std::string::npos;) {
      // The position found is that of the first backspace, so the 28 characters before it go as
      // well: the line "beta " followed by its progress becomes just "beta ".
      c.out.erase(at - 28, 2 * 28);
    }
    // With the progress gone, the message would follow the file's name directly. One more line
    // break ends that line and leaves a blank one before the message.
    const std::size_t error = c.out.find("\nCannot write archive");
    if (error != std::string::npos && error > 0 && c.out[error - 1] != '\n') {
      c.out.insert(error, "\n");
    }
    converted.push_back(std::move(c));
  }
  return converted;
}

std::vector<StoredEntry> entriesOf(const Bytes& archive) {
  std::vector<StoredEntry> entries;
  tarn_handle* const reader = tarn_reader_new();
  EXPECT_EQ(tarn_reader_open_memory(reader, archive.data(), archive.size()), TARN_OK);
  tarn_entry entry{};
  // Anything but TARN_OK ends the list, damage as well as the end, so the archive has to be whole
  // for the entries to be complete.
  while (tarn_reader_next(reader, &entry) == TARN_OK) {
    StoredEntry& stored = entries.emplace_back();
    stored.name = entry.name;
    stored.mode = entry.mode;
    char buffer[1 << 16];
    for (ptrdiff_t n; (n = tarn_reader_read(reader, buffer, sizeof buffer)) > 0;) {
      stored.content.append(buffer, static_cast<std::size_t>(n));
    }
  }
  tarn_free(reader);
  return entries;
}

// Blocks are compressed anew from the content. The attributes are fixed to the values that
// toFormat2 writes and makeNodes gives to files, so results can be compared byte for byte; format
// 1 has no place for them.
Bytes writtenByLibrary(const std::vector<StoredEntry>& entries, int format) {
  Bytes archive;
  tarn_handle* const writer = tarn_writer_new();
  EXPECT_EQ(tarn_writer_set_format(writer, format), TARN_OK);
  EXPECT_EQ(tarn_writer_set_threads(writer, 1), TARN_OK);
  const tarn_write_fn append = [](void* user, const void* data, size_t n) {
    static_cast<Bytes*>(user)->append(static_cast<const char*>(data), n);
    // Returning the full count tells the writer that all bytes were taken.
    return static_cast<ptrdiff_t>(n);
  };
  EXPECT_EQ(tarn_writer_open_callback(writer, append, &archive), TARN_OK);
  for (const StoredEntry& entry : entries) {
    if (format != TARN_FORMAT_1) {
      EXPECT_EQ(tarn_writer_set_attributes(writer, 0644, kFixedTime, 0), TARN_OK);
    }
    EXPECT_EQ(tarn_writer_add_buffer(writer, entry.name.c_str(), entry.content.data(),
                                     entry.content.size(), entry.mode),
              TARN_OK)
        << entry.name;
  }
  EXPECT_EQ(tarn_writer_close(writer, nullptr), TARN_OK);
  tarn_free(writer);
  return archive;
}

Bytes toFormat3(const Bytes& archive) {
  return writtenByLibrary(entriesOf(archive), TARN_FORMAT_3);
}

Bytes be32(std::uint32_t value) {
  // The braces make a string of exactly four characters, zeros included: 0644 gives 00 00 01 a4.
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

Bytes header() { return Bytes("tRn\x01", 4); }

// The sizes are written as given and not checked against the payload, so a test can make them lie,
// as block('s', 5, 3, "xyz") does.
Bytes block(char mode, std::uint32_t usize, std::uint32_t csize, const Bytes& payload) {
  return Bytes(1, '\0') + mode + be32(usize) + be32(csize) + payload;
}

Bytes storedEntry(const std::string& name, const Bytes& content) {
  constexpr std::size_t kBlock = 1 << 20;
  // An empty file still has one block, of size 0; without it the name would have no zero byte to
  // end it.
  Bytes entry = name + block('s', 0, 0, "");
  if (!content.empty()) {
    entry = name;
    for (std::size_t at = 0; at < content.size(); at += kBlock) {
      const Bytes piece = content.substr(at, kBlock);
      entry += block('s', piece.size(), piece.size(), piece);
    }
  }
  return entry;
}

// Makes a changed format 2 segment pass its checksums, so that a test reaches the checks behind
// them. Here at is the offset of the segment record, whose bytes 8 to 15 hold the body's length.
Bytes resealed(Bytes archive, std::size_t at) {
  const auto crcOf = [&](std::size_t from, std::size_t count) {
    return be32(crc32c(reinterpret_cast<const std::uint8_t*>(archive.data() + from), count));
  };
  std::size_t bodyLength = 0;
  for (int i = 8; i < 16; ++i)
    bodyLength = bodyLength << 8 | static_cast<std::uint8_t>(archive[at + i]);
  // The body's checksum goes first, because it lies within the 28 bytes that the record's own
  // checksum covers.
  archive.replace(at + 24, 4, crcOf(at + 32, bodyLength));
  archive.replace(at + 28, 4, crcOf(at, 28));
  return archive;
}

// Two fields of 12 and the arrow's 4 make 28 characters, the width inFormat3 relies on; a number
// of more than 12 digits would break it.
std::string progress(long long in, long long out) {
  char line[64];
  std::snprintf(line, sizeof line, "%12lld -> %12lld", in, out);
  return line + std::string(28, '\b');
}

}  // namespace tarn::testing
