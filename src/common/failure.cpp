/*
 * Fills each Failure by position, so the values here must keep the order of the struct's fields.
 */
#include "common/failure.h"

namespace tarn {

void failInvalid(const char* what) { throw Failure{TARN_E_INVALID, 0, {}, -1, 0, 0, 0, what}; }

void failDamaged(int code, std::int64_t usize, std::int64_t csize, int mode, std::int64_t offset) {
  throw Failure{code, 0, {}, offset, usize, csize, mode};
}

void failTruncated() { throw Failure{TARN_E_TRUNCATED}; }

}  // namespace tarn
