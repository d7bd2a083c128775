/* libtarn: tarn's archives as a C library. docs/api.md gives, for every call, who owns what, how
 * long it lives, which threads may call it, the codes it returns and the format it writes.
 *
 * Every call returns a code: TARN_OK (0) or another value of 0 and up when it did its work, a
 * negative TARN_E_... when it did not. No call prints, exits, aborts, raises a signal or installs
 * a signal handler. Separate handles may be used on separate threads at once; one handle belongs
 * to one thread at a time, but tarn_cancel() may be called on it from any thread. */
#ifndef TARN_H
#define TARN_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header, and of the library built with it (the one source of the project's
 * version: the build, the packages and `tarn --version` take theirs from here). For tests in the
 * preprocessor, TARN_VERSION_NUMBER is MAJOR * 10000 + MINOR * 100 + PATCH (1.0.0: 10000), and
 * TARN_VERSION_STRING is "MAJOR.MINOR.PATCH"; tarn_version_string() gives the version of the
 * library a program runs with. */
#define TARN_VERSION_MAJOR 1
#define TARN_VERSION_MINOR 0
#define TARN_VERSION_PATCH 0
#define TARN_VERSION_NUMBER \
  (TARN_VERSION_MAJOR * 10000 + TARN_VERSION_MINOR * 100 + TARN_VERSION_PATCH)
#define TARN_QUOTE_(value) #value
#define TARN_QUOTE(value) TARN_QUOTE_(value) /* a number's macro as a string */
#define TARN_VERSION_STRING      \
  TARN_QUOTE(TARN_VERSION_MAJOR) \
  "." TARN_QUOTE(TARN_VERSION_MINOR) "." TARN_QUOTE(TARN_VERSION_PATCH)

/* Where symbols have a visibility (ELF): the calls are the library's only visible ones. A DLL
 * exports them by its build's list instead. */
#if defined(TARN_BUILDING_LIBRARY) && defined(__GNUC__) && defined(__ELF__)
#define TARN_API __attribute__((visibility("default")))
#else
#define TARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarn tarn;

enum {
  TARN_OK = 0,
  TARN_EOF = 1,     /* tarn_reader_next: no entry left */
  TARN_PARTIAL = 2, /* tarn_reader_extract_all: read to its end, some entries not extracted;
                       tarn_writer_close of format 3: complete, a file that changed left out */
  TARN_DAMAGED = 3, /* tarn_reader_extract_all, tarn_reader_test: format 2's checks found damage,
                       reported by events; no file of a damaged entry is left */

  TARN_E_INVALID = -1,      /* a bad argument or a call out of turn; the handle is unchanged */
  TARN_E_NOMEM = -2,        /* the system refused memory, or a thread */
  TARN_E_EXISTS = -3,       /* something is at the path already; nothing was changed */
  TARN_E_OPEN = -4,         /* a file or folder could not be opened or created (system_error) */
  TARN_E_NOT_ARCHIVE = -5,  /* not a tarn archive */
  TARN_E_READ = -6,         /* reading a file being added failed (system_error) */
  TARN_E_WRITE = -7,        /* writing the archive or an extracted file failed (system_error) */
  TARN_E_TRUNCATED = -8,    /* the archive ends early */
  TARN_E_CORRUPT = -9,      /* damage in the archive: impossible sizes, a payload that does not
                               decode to its block */
  TARN_E_MODE = -10,        /* a block of a mode that this library does not know */
  TARN_E_CANCELED = -11,    /* tarn_cancel(), or a progress callback that asked to stop */
  TARN_E_NAME = -12,        /* an entry name that is empty, too long, unsafe or names no file */
  TARN_E_UNSUPPORTED = -13, /* a format or a source that this call cannot handle */
  TARN_E_INTERNAL = -14     /* a failure that no other code describes */
};

/* Entry modes: how an entry's data is kept. */
enum { TARN_STORE = 's', TARN_COMPRESS = 'c' };

/* Archive formats. */
enum { TARN_FORMAT_1 = 1, TARN_FORMAT_2 = 2, TARN_FORMAT_3 = 3 };

typedef struct {
  const char* name; /* the stored name; valid until the next call on the handle */
  int64_t size;     /* bytes of data */
  int64_t packed;   /* bytes that the entry takes in the archive */
  int mode;         /* TARN_STORE or TARN_COMPRESS */
} tarn_entry;

const char* tarn_version_string(void) TARN_API; /* "MAJOR.MINOR.PATCH", as "1.0.0" */

tarn* tarn_writer_new(void) TARN_API;
int tarn_writer_open_path(tarn* t, const char* path) TARN_API; /* exclusive; whole or nothing */
int tarn_writer_add_file(tarn* t, const char* name, const char* path, int mode) TARN_API;
int tarn_writer_add_buffer(tarn* t, const char* name, const void* data, size_t n,
                           int mode) TARN_API;
int tarn_writer_close(tarn* t, int64_t* archive_size) TARN_API;

tarn* tarn_reader_new(void) TARN_API;
int tarn_reader_open_path(tarn* t, const char* path) TARN_API;
int tarn_reader_open_memory(tarn* t, const void* data, size_t n) TARN_API;
int tarn_reader_next(tarn* t, tarn_entry* e) TARN_API; /* TARN_OK, TARN_EOF, or an error */
ptrdiff_t tarn_reader_read(tarn* t, void* buf, size_t n) TARN_API; /* 0 at the entry's end */

const char* tarn_error_string(const tarn* t) TARN_API;
void tarn_free(tarn* t) TARN_API; /* NULL is fine */

/* ---- Beyond the floor ---------------------------------------------------------------------- */

/* Writers. tarn_writer_set_format and tarn_writer_set_threads come before the open. */
int tarn_writer_set_format(tarn* t, int format) TARN_API;   /* TARN_FORMAT_1 (the default), 2, 3 */
int tarn_writer_set_threads(tarn* t, int threads) TARN_API; /* 0: the default */
/* Bytes go to `write`, in order, instead of a file; it returns how many it took, and fewer than
 * `n` fail the writer with TARN_E_WRITE. The archive's header is among the first bytes. */
typedef ptrdiff_t (*tarn_write_fn)(void* user, const void* data, size_t n);
int tarn_writer_open_callback(tarn* t, tarn_write_fn write, void* user) TARN_API;
/* Adds `count` paths as `tarn a` adds its operands, in one run: a file as its path, a folder
 * every regular file below it; what cannot be added is an event, not a failure. `modes[i]` is
 * the mode of paths[i] and of everything below it. */
int tarn_writer_add_paths(tarn* t, const char* const* paths, const int* modes,
                          size_t count) TARN_API;
/* Format 2: the permission bits (up to 07777) and modification time (seconds and nanoseconds
 * since 1970) of the entry of the next tarn_writer_add_file or tarn_writer_add_buffer, instead of
 * the file's own or a buffer's 0644 and the time of its add. Format 1 keeps neither:
 * TARN_E_UNSUPPORTED. */
int tarn_writer_set_attributes(tarn* t, unsigned permissions, int64_t mtime,
                               int32_t mtime_nsec) TARN_API;

/* Readers. */
/* Bytes come from `read` (0 at the end, negative on an error) instead of a file. With `seek`
 * (to an offset from the start; 0 on success) entries can be read with tarn_reader_read; without,
 * they can be listed with tarn_reader_next and extracted with tarn_reader_extract_all. */
typedef ptrdiff_t (*tarn_read_fn)(void* user, void* data, size_t n);
typedef int (*tarn_seek_fn)(void* user, int64_t offset);
int tarn_reader_open_callbacks(tarn* t, tarn_read_fn read, tarn_seek_fn seek, void* user) TARN_API;
/* How many segments of format 2 are decoded at once, before the open; 0: one per usable core. */
int tarn_reader_set_threads(tarn* t, int threads) TARN_API;
/* The format of the open archive: TARN_FORMAT_1, TARN_FORMAT_2 or TARN_FORMAT_3. */
int tarn_reader_format(const tarn* t) TARN_API;
/* Formats 2 and 3: the permission bits and modification time of the entry that tarn_reader_next
 * gave last (any pointer may be NULL). Format 1 keeps neither: TARN_E_UNSUPPORTED. */
int tarn_reader_attributes(tarn* t, unsigned* permissions, int64_t* mtime,
                           int32_t* mtime_nsec) TARN_API;
/* Extracts every entry into `folder` (NULL: the working folder) as `tarn x` does, with the same
 * safety rules: new files only, each named once complete, no link followed below the folder,
 * unsafe names skipped. `names[i]`, if given, is the path of entry i instead of its stored name,
 * taken as it is, relative to the folder. Returns TARN_OK, TARN_PARTIAL if an entry was not
 * extracted (an event says why), or an error. Call it on a freshly opened reader. */
int tarn_reader_extract_all(tarn* t, const char* folder, const char* const* names,
                            size_t name_count) TARN_API;
/* Checks every entry as extract_all would extract it, writing nothing: every block decoded, and in
 * format 2 every check. TARN_OK, TARN_DAMAGED, or an error. Call it on a freshly opened reader. */
int tarn_reader_test(tarn* t) TARN_API;

/* Events: what a run reports as it goes, at most one per entry, per block or per input skipped,
 * on the calling thread and from inside the call. The strings are valid during the callback. */
enum {
  TARN_EVENT_SKIPPED = 1,          /* add: an input not added (name, reason, system_error) */
  TARN_EVENT_ENTRY = 2,            /* add: an entry begins (name); extract: one is written (name,
                                      path, renamed) */
  TARN_EVENT_BLOCK = 3,            /* add: a compressed block is written (bytes_in, bytes_out: the
                                      entry's totals so far) */
  TARN_EVENT_ENTRY_DONE = 4,       /* add: the entry is complete */
  TARN_EVENT_KEPT = 5,             /* extract: a file at the path was kept (path) */
  TARN_EVENT_NOT_EXTRACTED = 6,    /* extract: an entry not extracted (name, path, reason,
                                      system_error) */
  TARN_EVENT_STORED_SIZES = 7,     /* read, extract: a stored block whose usize and csize differ
                                      (bytes_in: usize, bytes_out: csize); csize bytes are taken */
  TARN_EVENT_TESTED = 8,           /* test: an entry is checked (name) */
  TARN_EVENT_DAMAGED_SEGMENT = 9,  /* format 2: a damaged segment (bytes_in: its index, bytes_out:
                                      its offset, reason: a TARN_DAMAGE_...) */
  TARN_EVENT_DAMAGED_END = 10,     /* format 2: a damaged end record (bytes_out: its offset) */
  TARN_EVENT_CUT = 11,             /* format 2: the archive ends where a record belongs */
  TARN_EVENT_DAMAGED_ENTRY = 12,   /* format 2: an entry with bytes in a damaged segment (name): not
                                      extracted, or damaged for a test */
  TARN_EVENT_DAMAGED_UNNAMED = 13, /* format 2: the entries of the damaged segment bytes_in with
                                     bytes from offset bytes_out on, whose names cannot be read:
                                     not extracted */
  TARN_EVENT_CHANGED = 14          /* add: the file of the entry just complete changed while it
                                      was read (name); the entry holds the bytes read, at most its
                                      size when it was opened */
};
/* What is wrong with a damaged segment of format 2. */
enum {
  TARN_DAMAGE_HEADER = 1,   /* its header fails its check */
  TARN_DAMAGE_BODY = 2,     /* its body fails its check */
  TARN_DAMAGE_TOO_LONG = 3, /* longer than the archive */
  TARN_DAMAGE_ORDER = 4,    /* out of order */
  TARN_DAMAGE_LAYOUT = 5,   /* its blocks are out of place */
  TARN_DAMAGE_DECODE = 6,   /* a payload does not decode */
  TARN_DAMAGE_END = 7,      /* the end record (a failure's damage only) */
  TARN_DAMAGE_CATALOGUE = 8 /* format 3: the catalogue (a failure's damage only) */
};
/* Why an input was skipped or an entry not extracted. */
enum {
  TARN_REASON_NOT_FOUND = 1,          /* add: no such file */
  TARN_REASON_CANNOT_OPEN = 2,        /* add: the file could not be opened (system_error) */
  TARN_REASON_NOT_REGULAR = 3,        /* add: a link, fifo, socket or device below a folder */
  TARN_REASON_CANNOT_READ_FOLDER = 4, /* add: a folder could not be read (system_error) */
  TARN_REASON_NAME_TOO_LONG = 5,      /* add: a name of more than 1023 bytes */
  TARN_REASON_ARCHIVE_ITSELF = 6,     /* add: the archive being written */
  TARN_REASON_CANNOT_CREATE = 7,      /* extract: the file could not be made (system_error) */
  TARN_REASON_LINK_ON_PATH = 8,       /* extract: a folder on the stored path is a symbolic link */
  TARN_REASON_UNSAFE_NAME = 9,        /* extract: a stored name with ".." past its start */
  TARN_REASON_NOT_A_FILE_NAME = 10,   /* extract: a path that names no file (path): empty, or
                                         ending in a slash, "." or ".." */
  TARN_REASON_CHANGED = 11            /* add, format 3: the file changed after the planning pass
                                         read it; the archive leaves it out */
};
typedef struct {
  int type;         /* TARN_EVENT_... */
  const char* name; /* the input's path or the entry's name */
  const char* path; /* extract: where the entry goes; else NULL */
  int renamed;      /* extract: the path is not the stored name as it is */
  int reason;       /* TARN_REASON_..., or 0 */
  int system_error; /* the errno value behind it, or 0 */
  int64_t bytes_in;
  int64_t bytes_out;
} tarn_event;
typedef void (*tarn_event_fn)(void* user, const tarn_event* event);
int tarn_set_event_callback(tarn* t, tarn_event_fn callback, void* user) TARN_API;

/* Progress: called every 16 KiB or so of data a reader decodes and at every entry it meets, and
 * every 64 KiB a writer compresses or stored block it writes; a non-zero return cancels the call
 * in progress (TARN_E_CANCELED). */
typedef struct {
  int64_t archive_read; /* bytes of the archive read (readers); format 2's writers: bytes of the
                           inputs coded so far; format 3's: the planning pass's bytes read, then
                           the stream's bytes coded */
  int64_t archive_size; /* its size, or -1 where not known (readers); format 3's writers: the
                           stream's length in the coding pass, -1 before it */
  int64_t written;      /* bytes written: extracted data (readers), the archive (writers) */
} tarn_progress;
typedef int (*tarn_progress_fn)(void* user, const tarn_progress* progress);
int tarn_set_progress_callback(tarn* t, tarn_progress_fn callback, void* user) TARN_API;

/* Any thread: the call in progress on `t`, or the next one, ends with TARN_E_CANCELED soon. */
void tarn_cancel(tarn* t) TARN_API;

/* What the last failed call found, for a caller that words its own messages. */
typedef struct {
  int code;         /* the TARN_E_... of the failure, or TARN_OK */
  int system_error; /* the errno value behind it, or 0 */
  const char* path; /* the file it concerns, or NULL; valid until the next call on the handle */
  int64_t offset;   /* damage: where in the archive it was found, or -1 */
  int64_t usize;    /* damage: the block's declared sizes and mode byte (-1 at the end) */
  int64_t csize;
  int mode;
  int damage;      /* format 2: a TARN_DAMAGE_..., or 0 */
  int64_t segment; /* format 2: the damaged segment's index, with damage 1 to 6 */
} tarn_error_info;
int tarn_error_details(const tarn* t, tarn_error_info* info) TARN_API;

/* Removes every file that `t` created and has not finished (the archive of an unclosed writer,
 * a hidden file of an extraction), each only if its name still leads to that very file, and
 * cancels `t`. Safe in a signal handler, on any thread: it takes no lock and allocates nothing.
 * The handle is then of no further use but to tarn_free. */
void tarn_remove_unfinished(tarn* t) TARN_API;

#ifdef __cplusplus
}
#endif

#endif /* TARN_H */
