// Adding files to a new archive: the entries of the create command.
#pragma once

#include <cstdint>
#include <string>

#include "coder/block_stream.h"
#include "common/alloc.h"
#include "common/byte_stream.h"
#include "model/context_predictor.h"

namespace tarn {

// What the create command keeps across all the files it adds: the archive, the one model of the
// run and the buffers, each allocated on first use.
class AddContext {
 public:
  // Stored files are cut into blocks of at most this size and copied through one buffer of it.
  static constexpr int kStoredBlockSize = 1 << 20;

  // `threads` for compression in all: 1 for the serial path.
  AddContext(ByteWriter& archive, LazyModel& model, int threads = 1)
      : archive_(archive), compressor_(model, threads) {}

  ByteWriter& archive() { return archive_; }
  Compressor& compressor() { return compressor_; }
  std::uint8_t* transferBuffer();

 private:
  ByteWriter& archive_;
  Compressor compressor_;
  ZeroedArray<std::uint8_t> transferBuffer_;
};

// Appends the file `name` as one entry, stored (mode 's') or compressed ('c'), and echoes its
// name; a folder adds every regular file below it, each as "name/path below it". A file that
// cannot be added (missing, the archive itself, a name too long to come back, inside a folder
// also anything but a regular file) is reported and skipped, and so is a folder that cannot be
// read. A read error ends the process.
void addFile(const std::string& name, std::uint8_t mode, AddContext& context);

// Appends an entry named `name` with the rest of `input`; returns false if reading failed.
bool writeEntry(const std::string& name, ByteReader& input, std::uint8_t mode, AddContext& context);

// Writes the rest of `input` as stored blocks; an empty input still gets one empty block.
// Returns false if reading failed.
bool storeFile(ByteReader& input, ByteWriter& archive, std::uint8_t* transferBuffer);

}  // namespace tarn
