// The archive header, and opening an archive for reading (docs/format.md, "Header").
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/byte_stream.h"

namespace tarn {

inline constexpr std::array<std::uint8_t, 3> kArchiveMagic = {'t', 'R', 'n'};
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr int kArchiveHeaderSize = 4;

void writeArchiveHeader(ByteWriter& out, std::uint8_t version = kFormatVersion);

// A new archive is not one until it is complete: its header's place holds zeros, which no reader
// takes for a header, until sealArchive() writes the header over them once every other byte is on
// the disk. A run ended at any moment before, also by a power cut, leaves no shorter archive
// that reads as valid.
void reserveArchiveHeader(ByteWriter& out);
// Syncs everything written to `out`, writes the header of format `version` at its start and
// syncs again.
void sealArchive(ByteWriter& out, std::uint8_t version = kFormatVersion);

// Reads the header a byte at a time, stopping at the first letter that differs. True only for
// the three letters and the version byte 1; false also when the file ends within the four bytes.
bool checkHeader(ByteReader& in);

// Reads the header likewise and returns the version, 1 or 2, or 0 for anything else.
int readHeader(ByteReader& in);

// Opens `path` as an archive of format 1 or 2, positioned just behind its header, and sets
// `version`. Throws a Failure of TARN_E_OPEN for a missing (ENOENT) or unreadable file, of
// TARN_E_NOT_ARCHIVE for one that is not an archive.
ByteReader openArchive(const std::string& path, int& version);

// Reads the header of `archive`, named `path`, and returns its version, 1 or 2; throws as
// openArchive() does if it is none.
int checkArchive(ByteReader& archive, const std::string& path);

}  // namespace tarn
