// The block, the unit of an archive entry's content (docs/format.md, "Blocks"). Both the stored
// path and the coder write blocks, so their layout has its one home here.
#pragma once

#include <cstdint>

#include "common/byte_stream.h"

namespace tarn {

// Every block begins with this byte; names never contain it, which is how a reader tells a
// new entry's name from a further block of the current entry.
inline constexpr std::uint8_t kBlockMarker = 0x00;
inline constexpr std::uint8_t kStoredMode = 's';
inline constexpr std::uint8_t kCompressedMode = 'c';
// Marker, mode, usize and csize.
inline constexpr int kBlockHeaderSize = 10;
// Readers keep this many bytes of a name; writers refuse longer names so every entry comes back.
inline constexpr int kMaxNameLength = 1023;

// `Out`: a ByteWriter, or a segment's body in memory.
template <class Out>
void writeBlockHeader(Out& out, std::uint8_t mode, std::uint32_t usize, std::uint32_t csize) {
  out.put(kBlockMarker);
  out.put(mode);
  out.writeBE32(usize);
  out.writeBE32(csize);
}

}  // namespace tarn
