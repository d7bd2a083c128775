// The reader's call for what format 2 keeps of each file besides its bytes: apart from the
// reader's other calls, as it reads nothing but the listing.
#include "lib/handle.h"

using tarn::lib::guarded;
using tarn::lib::Reader;

extern "C" {

int tarn_reader_attributes(tarn_handle* t, unsigned* permissions, int64_t* mtime,
                           int32_t* mtime_nsec) {
  return guarded(t, [&](tarn_handle& h) {
    if (h.kind != tarn_handle::Kind::reader) {
      tarn::failInvalid("a writer's handle given to a reader's call");
    }
    const Reader& r = *h.reader;
    if (r.state != Reader::State::open)
      tarn::failInvalid("the reader is not open, or has extracted");
    if (r.format != TARN_FORMAT_2) {
      tarn::lib::failNoAttributes();
    }
    if (r.current == nullptr) tarn::failInvalid("no entry: call tarn_reader_next first");
    const tarn::EntryAttributes& a = r.current->attributes;
    if (permissions != nullptr) *permissions = a.permissions;
    if (mtime != nullptr) *mtime = a.seconds;
    if (mtime_nsec != nullptr) *mtime_nsec = static_cast<int32_t>(a.nanoseconds);
    return TARN_OK;
  });
}

}  // extern "C"
