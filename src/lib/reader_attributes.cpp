// The reader's call for what formats 2 and 3 keep of each file besides its bytes: apart from the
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
    if (r.format == TARN_FORMAT_1) {
      tarn::lib::failNoAttributes();
    }
    const tarn::EntryAttributes* const entry =
        r.format == TARN_FORMAT_3 ? (r.catalogued != nullptr ? &r.catalogued->attributes : nullptr)
                                  : (r.current != nullptr ? &r.current->attributes : nullptr);
    if (entry == nullptr) tarn::failInvalid("no entry: call tarn_reader_next first");
    const tarn::EntryAttributes& a = *entry;
    if (permissions != nullptr) *permissions = a.permissions;
    if (mtime != nullptr) *mtime = a.seconds;
    if (mtime_nsec != nullptr) *mtime_nsec = static_cast<int32_t>(a.nanoseconds);
    return TARN_OK;
  });
}

}  // extern "C"
