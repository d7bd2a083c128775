// The list command: one line per entry with its sizes, mode and name, then the totals.
#pragma once

#include "common/byte_stream.h"

namespace tarn {

// Lists the archive that `archive` reads, positioned just behind its header. Reads only the block
// headers and skips the payloads, so no model is needed. An impossible block header ends the
// process with "Archive corrupted ..."; an archive cut inside a block is listed from its headers,
// and then reported, with exit status 1.
void listArchive(ByteReader& archive);

}  // namespace tarn
