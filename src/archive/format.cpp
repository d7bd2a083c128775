#include "archive/format.h"

#include <cerrno>
#include <cstdio>

#include "common/failure.h"

namespace tarn {

void writeArchiveHeader(ByteWriter& out) {
  for (const std::uint8_t letter : kArchiveMagic) out.put(letter);
  out.put(kFormatVersion);
}

void reserveArchiveHeader(ByteWriter& out) {
  for (int i = 0; i < kArchiveHeaderSize; ++i) out.put(0);
}

void sealArchive(ByteWriter& out) {
  out.sync();
  const std::array<std::uint8_t, kArchiveHeaderSize> header = {kArchiveMagic[0], kArchiveMagic[1],
                                                               kArchiveMagic[2], kFormatVersion};
  out.writeAt(0, header.data(), header.size());
  out.sync();
}

bool checkHeader(ByteReader& in) {
  for (const std::uint8_t letter : kArchiveMagic) {
    if (in.get() != letter) return false;
  }
  return in.get() == kFormatVersion;
}

ByteReader openArchive(const std::string& path) {
  std::FILE* const file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw Failure{TARN_E_OPEN, errno, path};
  ByteReader archive(file);
  checkArchive(archive, path);
  return archive;
}

void checkArchive(ByteReader& archive, const std::string& path) {
  if (checkHeader(archive)) return;
  // A folder opens, but cannot be read.
  const int error = archive.failed() ? archive.error() : 0;
  if (error != 0) throw Failure{TARN_E_OPEN, error, path};
  throw Failure{TARN_E_NOT_ARCHIVE, 0, path};
}

}  // namespace tarn
