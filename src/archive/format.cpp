/*
 * Writes and recognises the four bytes that open an archive, three letters and a version. A writer
 * puts them down at once, or reserves their place with zeros before any other byte and has
 * sealArchive overwrite it last. Reading rests on readHeader, whose 0 checkArchive turns into a
 * Failure.
 */
#include "archive/format.h"

#include "archive/format3/catalogue.h"

#include <cerrno>

#include "archive/format2/segments.h"
#include "common/failure.h"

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
    // At the end of the input get() gives a negative value, which equals no letter, so a short
    // file also ends here with 0.
    if (in.get() != letter) return 0;
  }
  const int version = in.get();
  return version == kFormatVersion || version == kFormatVersion2 || version == kFormatVersion3
             ? version
             : 0;
}

ByteReader openArchive(const std::string& path, int& version) {
  std::unique_ptr<ByteSource> file = openFileSource(path);
  if (file == nullptr) throw Failure{TARN_E_OPEN, errno, path};
  ByteReader archive(std::move(file));
  // If this throws, `version` keeps its old value.
  version = checkArchive(archive, path);
  return archive;
}

int checkArchive(ByteReader& archive, const std::string& path) {
  // A 0 may also come from a failed read, so the reader's error is looked at before the file is
  // called no archive.
  if (const int version = readHeader(archive); version != 0) return version;
  // A folder opens, but cannot be read.
  const int error = archive.failed() ? archive.error() : 0;
  if (error != 0) throw Failure{TARN_E_OPEN, error, path};
  throw Failure{TARN_E_NOT_ARCHIVE, 0, path};
}

}  // namespace tarn
