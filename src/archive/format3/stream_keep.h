// Format 3's extraction keeps the stream bytes that files still to be named need from segments
// already decoded: in memory up to a bound, the rest in one scratch file without a name, so that
// each segment is decoded once and no file waits open for its later segments.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/extract.h"
#include "common/byte_stream.h"
#include "common/pending_file.h"

namespace tarn {

// Stretches of the stream, each kept until a given segment is done. Those due soonest stay in
// memory, up to `memoryBound` bytes; the others go to a scratch file that `folder` makes at the
// first that does not fit (OutputFolder::scratchFile(): no name, gone with the process, also
// after SIGKILL), whose space is given back as they are let go. Where no scratch file can be
// made, every stretch stays in memory.
class StreamKeep {
 public:
  StreamKeep(OutputFolder& folder, std::int64_t memoryBound)
      : folder_(folder), memoryBound_(memoryBound) {}
  StreamKeep(const StreamKeep&) = delete;
  StreamKeep& operator=(const StreamKeep&) = delete;

  // Keeps the `count` stream bytes from offset `at`, none of them kept already, until segment
  // `until` is done; `name` is the file that needs them longest, for the message of a scratch
  // file that cannot be written (TARN_E_WRITE, as that file's own write error).
  void keep(std::uint64_t at, const std::uint8_t* bytes, std::size_t count, std::int64_t until,
            const std::string& name);
  // Writes the kept stream bytes from `at` on, `count` of them, to `out`.
  void copy(std::uint64_t at, std::int64_t count, ByteWriter& out);
  // Lets go of every stretch kept until `segment` or before.
  void release(std::int64_t segment);

  std::int64_t inMemory() const { return inMemory_; }
  std::int64_t inScratch() const { return inScratch_; }

 private:
  struct Stretch {
    std::int64_t count = 0;
    std::int64_t until = 0;
    const std::string* name = nullptr;
    std::vector<std::uint8_t> bytes;  // empty once in the scratch file
    std::int64_t scratchAt = -1;
  };
  using Stretches = std::map<std::uint64_t, Stretch>;
  // Moves `stretch` from memory to the scratch file; false where there is none.
  bool spill(Stretch& stretch);
  bool haveScratch();

  OutputFolder& folder_;
  std::int64_t memoryBound_;
  Stretches stretches_;  // by stream offset
  // Every stretch by the segment it is kept until, and those in memory alike.
  std::set<std::pair<std::int64_t, std::uint64_t>> byUntil_;
  std::set<std::pair<std::int64_t, std::uint64_t>> inMemoryByUntil_;
  std::int64_t inMemory_ = 0;
  std::int64_t inScratch_ = 0;
  Descriptor scratch_;
  bool scratchTried_ = false;
  std::int64_t scratchEnd_ = 0;
  std::vector<std::uint8_t> buffer_;  // what copy() reads from the scratch file
};

}  // namespace tarn
