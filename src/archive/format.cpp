#include "archive/format.h"

#include <cerrno>
#include <cstdio>

#include "archive/segments.h"
#include "common/messages.h"
#include "common/report.h"

namespace tarn {

void writeArchiveHeader(ByteWriter& out, std::uint8_t version) {
  for (const std::uint8_t letter : kArchiveMagic) out.put(letter);
  out.put(version);
}

void reserveArchiveHeader(ByteWriter& out) {
  for (int i = 0; i < kArchiveHeaderSize; ++i) out.put(0);
}

void sealArchive(ByteWriter& out, std::uint8_t version) {
  out.sync();
  const std::array<std::uint8_t, kArchiveHeaderSize> header = {kArchiveMagic[0], kArchiveMagic[1],
                                                               kArchiveMagic[2], version};
  out.writeAt(0, header.data(), header.size());
  out.sync();
}

bool checkHeader(ByteReader& in) { return readHeader(in) == kFormatVersion; }

int readHeader(ByteReader& in) {
  for (const std::uint8_t letter : kArchiveMagic) {
    if (in.get() != letter) return 0;
  }
  const int version = in.get();
  return version == kFormatVersion || version == kFormatVersion2 ? version : 0;
}

ByteReader openArchive(const std::string& path, int& version) {
  std::FILE* const file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int error = errno;
    if (error == ENOENT) fatal(msg::kCannotFindArchive, shownName(path).c_str());
    fatal(msg::kCannotOpenArchive, shownName(path).c_str(), reasonOf(error));
  }
  ByteReader archive(file);
  version = readHeader(archive);
  if (version == 0) {
    // A folder opens, but cannot be read.
    const int error = archive.failed() ? archive.error() : 0;
    archive.close();
    if (error != 0) fatal(msg::kCannotOpenArchive, shownName(path).c_str(), reasonOf(error));
    fatal(msg::kNotAnArchive, shownName(path).c_str());
  }
  return archive;
}

}  // namespace tarn
