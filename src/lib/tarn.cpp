// The calls of tarn.h that every handle has: versions, errors, callbacks, cancel and free.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "lib/handle.h"

namespace tarn::lib {

namespace {

// Codes after which the handle's state cannot be trusted: a run cut short in the middle.
bool killsHandle(int code) {
  // Codes left out, such as TARN_E_NAME from tarn_writer_add_file, are thrown before the entry
  // reaches the archive, so the writer can go on with another. A new code falls to the default and
  // leaves the handle alive: one that can stop a run halfway has to be listed here.
  switch (code) {
    case TARN_E_NOMEM:
    case TARN_E_READ:
    case TARN_E_WRITE:
    case TARN_E_TRUNCATED:
    case TARN_E_CORRUPT:
    case TARN_E_MODE:
    case TARN_E_CANCELED:
    case TARN_E_INTERNAL:
      return true;
    default:
      return false;
  }
}

// An archive written through a callback has an empty name, so its failures must read without a
// leading ": ".
std::string withPath(const std::string& path, const std::string& text) {
  return path.empty() ? text : path + ": " + text;
}

// What format 2's damage of a segment is, in the library's words.
const char* damageWords(int damage) {
  // describe() handles TARN_DAMAGE_END and TARN_DAMAGE_CATALOGUE before it asks for words, so the
  // default does not have to cover them.
  switch (damage) {
    case TARN_DAMAGE_HEADER:
      return "its header fails its check";
    case TARN_DAMAGE_BODY:
      return "its body fails its check";
    case TARN_DAMAGE_TOO_LONG:
      return "its body reaches past the end of the archive";
    case TARN_DAMAGE_ORDER:
      return "it is out of order";
    case TARN_DAMAGE_LAYOUT:
      return "its blocks are out of place";
    default:
      return "a payload does not decode";
  }
}

// The library's own words for a failure, for programs that show no message of their own.
std::string describe(const Failure& f) {
  // Copied at once, as a later strerror call may overwrite the buffer that it returns.
  const std::string reason = f.error != 0 ? std::strerror(f.error) : "";
  // The longest text is the one about a block: 65 fixed characters, up to 20 for each of three
  // 64-bit figures and 11 for the mode, 136 in all. A longer message needs this sum done again, or
  // snprintf cuts it short.
  char figures[160];
  switch (f.code) {
    case TARN_OK:
      return "no error";
    case TARN_E_INVALID:
      return std::string("invalid call: ") + (f.what != nullptr ? f.what : "");
    case TARN_E_NOMEM:
      return "out of memory";
    case TARN_E_EXISTS:
      return withPath(f.path, "already exists");
    case TARN_E_OPEN:
      return withPath(f.path, "cannot open: " + reason);
    case TARN_E_NOT_ARCHIVE:
      return withPath(f.path, "not a tarn archive");
    case TARN_E_READ:
      return withPath(f.path, "cannot read: " + reason);
    case TARN_E_WRITE:
      return withPath(f.path, "cannot write: " + reason);
    case TARN_E_TRUNCATED:
      // A negative segment means that none is known; segment 0 is a real one and is named.
      if (f.segment < 0) return "the archive ends early";
      std::snprintf(figures, sizeof figures, "the archive ends early, in segment %lld at byte %lld",
                    static_cast<long long>(f.segment), static_cast<long long>(f.offset));
      return figures;
    case TARN_E_CORRUPT:
      // The end record and the catalogue are told apart first because their messages name no
      // segment. Any other nonzero damage concerns a segment, and damage 0 leaves the block's own
      // figures to report.
      if (f.damage == TARN_DAMAGE_END) {
        std::snprintf(figures, sizeof figures, "damaged archive: the end record at byte %lld",
                      static_cast<long long>(f.offset));
        return figures;
      }
      if (f.damage == TARN_DAMAGE_CATALOGUE) {
        std::snprintf(figures, sizeof figures, "damaged archive: the catalogue at byte %lld",
                      static_cast<long long>(f.offset));
        return figures;
      }
      if (f.damage != 0) {
        std::snprintf(figures, sizeof figures, "damaged archive: segment %lld at byte %lld: %s",
                      static_cast<long long>(f.segment), static_cast<long long>(f.offset),
                      damageWords(f.damage));
        return figures;
      }
      std::snprintf(figures, sizeof figures,
                    "damaged archive at byte %lld: a block of mode %d with usize %lld and csize "
                    "%lld",
                    static_cast<long long>(f.offset), f.mode, static_cast<long long>(f.usize),
                    static_cast<long long>(f.csize));
      return figures;
    case TARN_E_MODE:
      std::snprintf(figures, sizeof figures, "damaged archive at byte %lld: unknown block mode %d",
                    static_cast<long long>(f.offset), f.mode);
      return figures;
    case TARN_E_CANCELED:
      return "canceled";
    case TARN_E_NAME:
      return withPath(f.path, "not a name an entry can have");
    case TARN_E_UNSUPPORTED:
      return std::string("not supported: ") + (f.what != nullptr ? f.what : "");
    default:
      return std::string("internal error") + (f.what != nullptr ? std::string(": ") + f.what : "");
  }
}

}  // namespace

// Makes exactly one of writer and reader, the one that `kind` names; the other stays null, which
// fail() tests for. With no handle to hold an error, running out of memory shows only as a null
// result.
tarn_handle* newHandle(tarn_handle::Kind kind) noexcept {
  try {
    auto t = std::make_unique<tarn_handle>(kind);
    if (kind == tarn_handle::Kind::writer) {
      t->writer = std::make_unique<Writer>();
    } else {
      t->reader = std::make_unique<Reader>();
    }
    return t.release();
  } catch (...) {
    return nullptr;
  }
}

// Records the failure and returns the code that was stored, which may differ from the one passed
// in: copying the path or building the text can itself run out of memory. A TARN_E_EXISTS whose
// text cannot be built is thus returned as TARN_E_NOMEM, and kills the handle.
int fail(tarn_handle& t, const Failure& failure) noexcept {
  try {
    t.failure = failure;
    t.errorText = describe(failure);
  } catch (...) {
    t.failure = Failure{TARN_E_NOMEM};
    t.errorText.clear();
  }
  if (killsHandle(t.failure.code)) {
    t.dead = true;
    // Nothing unfinished stays: an archive cut short is no archive.
    t.session.unfinished().removeAll();
    // The context was built on the archive, so it is destroyed first.
    if (t.writer) {
      t.writer->context.reset();
      t.writer->archive.reset();
      t.writer->pending.reset();
    }
    if (t.reader) {
      t.reader->decoder.reset();
      t.reader->archive.reset();
    }
  }
  return t.failure.code;
}

// Call it only inside a catch block: the bare throw raises the current exception again to sort it
// by type, and with none in flight it ends the program. A Failure matches neither typed handler
// and would lose its details as TARN_E_INTERNAL.
Failure failureOfException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Failure{TARN_E_NOMEM};
  } catch (const std::system_error& e) {
    // A thread the system refused.
    if (e.code() == std::errc::resource_unavailable_try_again ||
        e.code() == std::errc::not_enough_memory) {
      return Failure{TARN_E_NOMEM};
    }
    // The text is a literal because e.what() would not outlive the exception. describe() leaves
    // the system's number out of the message; tarn_error_details gives it as system_error.
    return Failure{TARN_E_INTERNAL, e.code().value(), {}, -1, 0, 0, 0, "a system call failed"};
  } catch (...) {
    return Failure{TARN_E_INTERNAL};
  }
}

// TARN_E_UNSUPPORTED is not a code that kills the handle, so a format 1 archive can still be read
// or written after this.
void failNoAttributes() {
  throw Failure{
      TARN_E_UNSUPPORTED, 0, {}, -1, 0, 0, 0, "format 1 keeps no permissions and no time"};
}

// Both change together: format 1's context is given the model, while formats 2 and 3 are given the
// sizes. Call it before the first add, which may already put either to use.
void setModelSizes(tarn_handle* t, const ModelSizes& sizes) {
  t->sizes = sizes;
  t->model = LazyModel(sizes);
}

}  // namespace tarn::lib

using tarn::lib::guarded;

extern "C" {

const char* tarn_version_string(void) { return TARN_VERSION_STRING; }

// The text belongs to the handle, so a later failure or tarn_free ends its use. It is empty when
// fail() could not build it.
const char* tarn_error_string(const tarn_handle* t) {
  if (t == nullptr) return "no handle";
  return t->failure.code == TARN_OK ? "no error" : t->errorText.c_str();
}

// Skips guarded, so a null argument is reported by the return value alone and the recorded failure
// stays as it was.
int tarn_error_details(const tarn_handle* t, tarn_error_info* info) {
  if (t == nullptr || info == nullptr) return TARN_E_INVALID;
  const tarn::Failure& f = t->failure;
  *info = tarn_error_info{};
  info->code = f.code;
  info->system_error = f.error;
  // Points into the handle's own failure: the caller must not free it, and copies it to keep it
  // longer.
  info->path = f.path.empty() ? nullptr : f.path.c_str();
  info->offset = f.offset;
  info->usize = f.usize;
  info->csize = f.csize;
  info->mode = f.mode;
  info->damage = f.damage;
  info->segment = f.segment;
  return TARN_OK;
}

int tarn_set_event_callback(tarn_handle* t, tarn_event_fn callback, void* user) {
  return guarded(t, [&](tarn_handle& h) {
    h.session.setEvents(callback, user);
    return TARN_OK;
  });
}

int tarn_set_progress_callback(tarn_handle* t, tarn_progress_fn callback, void* user) {
  return guarded(t, [&](tarn_handle& h) {
    h.session.setProgress(callback, user);
    return TARN_OK;
  });
}

void tarn_cancel(tarn_handle* t) {
  if (t != nullptr) t->session.cancel();
}

// The handle itself stays and still has to go to tarn_free.
void tarn_remove_unfinished(tarn_handle* t) {
  if (t == nullptr) return;
  t->session.unfinished().removeAll();
  // Its files are gone: the next call must not finish them. An atomic store, as a handler may.
  t->session.cancel();
}

void tarn_free(tarn_handle* t) {
  if (t == nullptr) return;
  // A writer that was not closed leaves no archive: removed before anything of it is closed.
  t->session.unfinished().removeAll();
  delete t;
}

}  // extern "C"
