// What the library throws where a run cannot go on: a code of tarn.h and the figures that the
// caller's message needs. It unwinds to the call of tarn.h that the run is in, which turns it
// into that code; nothing below words a message.
#pragma once

#include <cstdint>
#include <string>

#include "common/tarn_api.h"

namespace tarn {

struct Failure {
  int code;
  int error = 0;             // the errno value behind it, or 0
  std::string path = {};     // the file it concerns, or empty
  std::int64_t offset = -1;  // damage: where in the archive it was found
  std::int64_t usize = 0;    // damage: the block's header
  std::int64_t csize = 0;
  int mode = 0;
  const char* what = nullptr;  // TARN_E_INVALID, TARN_E_UNSUPPORTED: what was wrong
  int damage = 0;              // format 2: a TARN_DAMAGE_...
  std::int64_t segment = -1;   // format 2: the damaged segment
};

// Each throws its Failure. Out of line and cold, so that the byte loops that may fail keep only a
// call on their rare paths.

// A call that the handle cannot take as it stands, or an argument it cannot take at all.
[[noreturn, gnu::cold]] void failInvalid(const char* what);

// Damage found at `offset` in a block of `mode` declaring `usize` and `csize`.
[[noreturn, gnu::cold]] void failDamaged(int code, std::int64_t usize, std::int64_t csize, int mode,
                                         std::int64_t offset);

// The archive ended where more of it belongs.
[[noreturn, gnu::cold]] void failTruncated();

}  // namespace tarn
