/* The C API from C: the calls of tarn.h as a C program makes them, against libtarn.so.1. Each
 * check prints its line and fails the program; the archive round trip, the rules for calls out of
 * turn, dead handles, the whole-or-nothing writer, cancels, events and damage. */
#define _XOPEN_SOURCE 700 /* mkdtemp and lstat, beside C11 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "tarn.h"

/* The folder calls that differ: a new folder, a fresh temporary one, and its removal. */
#if defined(_WIN32)
static int make_folder(const char* path) { return _mkdir(path); }
static int make_temporary_folder(char* path, size_t size) {
  const char* base = getenv("TEMP");
  snprintf(path, size, "%s\\tarn-c-test-XXXXXX", base != NULL ? base : ".");
  return _mktemp_s(path, strlen(path) + 1) == 0 && _mkdir(path) == 0 ? 0 : -1;
}
static const char* const remove_command = "rmdir /s /q \"%s\"";
#define lstat stat
/* A link to a folder where the system makes one it then sees (wine makes none). */
static int make_link(const char* target, const char* path) {
  const DWORD directory = 0x1, unprivileged = 0x2;
  if (!CreateSymbolicLinkA(path, target, directory | unprivileged)) return -1;
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 0
                                                                                              : -1;
}
static const int links_always = 0;
#else
static int make_folder(const char* path) { return mkdir(path, 0777); }
static int make_temporary_folder(char* path, size_t size) {
  snprintf(path, size, "/tmp/tarn-c-test-XXXXXX");
  return mkdtemp(path) != NULL ? 0 : -1;
}
static const char* const remove_command = "rm -rf '%s'";
static int make_link(const char* target, const char* path) { return symlink(target, path); }
static const int links_always = 1;
#endif

static int failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

/* Bytes gathered in memory by a writer's callback. */
typedef struct {
  unsigned char* data;
  size_t size;
} sink;

static ptrdiff_t to_sink(void* user, const void* data, size_t n) {
  sink* s = user;
  unsigned char* grown = realloc(s->data, s->size + n);
  if (grown == NULL) return -1;
  memcpy(grown + s->size, data, n);
  s->data = grown;
  s->size += n;
  return (ptrdiff_t)n;
}

/* Some text that compresses, `n` bytes of it. */
static char* text(size_t n, unsigned seed) {
  static const char* const words[] = {"archive ", "model ", "bit ", "the ", "of ", "block\n"};
  char* t = malloc(n + 1);
  size_t at = 0;
  while (at < n) {
    seed = seed * 1103515245u + 12345u;
    const char* w = words[(seed >> 16) % 6];
    while (*w != '\0' && at < n) t[at++] = *w++;
  }
  t[n] = '\0';
  return t;
}

static int exists(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0;
}

/* Reads the rest of the current entry in pieces of `piece` bytes. */
static size_t read_all(tarn* r, char* out, size_t capacity, size_t piece) {
  size_t got = 0;
  for (;;) {
    const size_t want = piece < capacity - got ? piece : capacity - got;
    const ptrdiff_t n = tarn_reader_read(r, out + got, want);
    if (n <= 0) {
      CHECK(n == 0);
      return got;
    }
    got += (size_t)n;
  }
}

static int entries_begun = 0;
static int entries_done = 0;
static void count_events(void* user, const tarn_event* event) {
  (void)user;
  if (event->type == TARN_EVENT_ENTRY) ++entries_begun;
  if (event->type == TARN_EVENT_ENTRY_DONE) ++entries_done;
}

static void round_trip_in_memory(void) {
  char* prose = text(200000, 1);
  sink s = {NULL, 0};
  tarn* w = tarn_writer_new();
  CHECK(w != NULL);
  CHECK(tarn_set_event_callback(w, count_events, NULL) == TARN_OK);
  CHECK(tarn_writer_open_callback(w, to_sink, &s) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "prose.txt", prose, 200000, TARN_COMPRESS) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "kept.bin", "stored as it is", 15, TARN_STORE) == TARN_OK);
  CHECK(tarn_writer_set_attributes(w, 0644, 0, 0) == TARN_E_UNSUPPORTED);
  CHECK(tarn_writer_add_buffer(w, "empty", NULL, 0, TARN_COMPRESS) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "again.txt", prose, 200000, TARN_COMPRESS) == TARN_OK);
  int64_t size = 0;
  CHECK(tarn_writer_close(w, &size) == TARN_OK);
  CHECK(size == (int64_t)s.size);
  CHECK(entries_begun == 4 && entries_done == 4);
  /* A closed writer takes nothing more. */
  CHECK(tarn_writer_add_buffer(w, "late", "x", 1, TARN_STORE) == TARN_E_INVALID);
  tarn_free(w);

  tarn* r = tarn_reader_new();
  CHECK(tarn_reader_open_memory(r, s.data, s.size) == TARN_OK);
  CHECK(tarn_reader_format(r) == TARN_FORMAT_1);
  CHECK(tarn_reader_read(r, prose, 1) == TARN_E_INVALID); /* no entry yet */
  char* out = malloc(200001);
  tarn_entry e;
  CHECK(tarn_reader_next(r, &e) == TARN_OK);
  CHECK(strcmp(e.name, "prose.txt") == 0 && e.size == 200000 && e.mode == TARN_COMPRESS);
  /* Format 1 keeps no permissions or time. */
  CHECK(tarn_reader_attributes(r, NULL, NULL, NULL) == TARN_E_UNSUPPORTED);
  CHECK(e.packed < 200000 / 3);
  CHECK(read_all(r, out, 200001, 4096) == 200000 && memcmp(out, prose, 200000) == 0);
  CHECK(tarn_reader_next(r, &e) == TARN_OK);
  CHECK(strcmp(e.name, "kept.bin") == 0 && e.size == 15 && e.mode == TARN_STORE);
  CHECK(e.packed == 8 + 10 + 15);
  /* Not read: the next compressed entry still decodes, the model catches up first. */
  CHECK(tarn_reader_next(r, &e) == TARN_OK);
  CHECK(strcmp(e.name, "empty") == 0 && e.size == 0);
  CHECK(tarn_reader_next(r, &e) == TARN_OK);
  CHECK(strcmp(e.name, "again.txt") == 0);
  CHECK(read_all(r, out, 200001, 77777) == 200000 && memcmp(out, prose, 200000) == 0);
  CHECK(tarn_reader_next(r, &e) == TARN_EOF);
  tarn_free(r);

  /* The same archive read skipping the first entry: the model learns it all the same. */
  r = tarn_reader_new();
  CHECK(tarn_reader_open_memory(r, s.data, s.size) == TARN_OK);
  for (int i = 0; i < 4; ++i) CHECK(tarn_reader_next(r, &e) == TARN_OK);
  CHECK(read_all(r, out, 200001, 1 << 20) == 200000 && memcmp(out, prose, 200000) == 0);
  tarn_free(r);
  free(out);
  free(s.data);
  free(prose);
}

/* Format 2 in memory: listed, read, tested, and a damaged body found. */
static void format_two(void) {
  char* prose = text(100000, 5);
  sink s = {NULL, 0};
  tarn* w = tarn_writer_new();
  CHECK(tarn_writer_set_format(w, TARN_FORMAT_2) == TARN_OK);
  CHECK(tarn_writer_open_callback(w, to_sink, &s) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "prose", prose, 100000, TARN_COMPRESS) == TARN_OK);
  CHECK(tarn_writer_set_attributes(w, 0600, 1234567890, 5) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "kept", "xyz", 3, TARN_STORE) == TARN_OK);
  int64_t size = 0;
  CHECK(tarn_writer_close(w, &size) == TARN_OK);
  CHECK(size == (int64_t)s.size && s.size > 36 && s.data[3] == 2);
  tarn_free(w);
  tarn* r = tarn_reader_new();
  CHECK(tarn_reader_open_memory(r, s.data, s.size) == TARN_OK);
  CHECK(tarn_reader_format(r) == TARN_FORMAT_2);
  tarn_entry e;
  CHECK(tarn_reader_next(r, &e) == TARN_OK && strcmp(e.name, "prose") == 0 && e.size == 100000);
  char* out = malloc(100001);
  CHECK(read_all(r, out, 100001, 3000) == 100000 && memcmp(out, prose, 100000) == 0);
  unsigned permissions = 0;
  int64_t mtime = 0;
  int32_t nanoseconds = -1;
  CHECK(tarn_reader_attributes(r, &permissions, &mtime, &nanoseconds) == TARN_OK);
  CHECK(permissions == 0644 && mtime > 1700000000 && nanoseconds >= 0);
  CHECK(tarn_reader_next(r, &e) == TARN_OK && strcmp(e.name, "kept") == 0 && e.size == 3);
  CHECK(tarn_reader_attributes(r, &permissions, &mtime, &nanoseconds) == TARN_OK);
  CHECK(permissions == 0600 && mtime == 1234567890 && nanoseconds == 5);
  CHECK(read_all(r, out, 100001, 2) == 3 && memcmp(out, "xyz", 3) == 0);
  free(out);
  CHECK(tarn_reader_next(r, &e) == TARN_EOF);
  tarn_free(r);
  r = tarn_reader_new();
  CHECK(tarn_reader_set_threads(r, 2) == TARN_OK);
  CHECK(tarn_reader_open_memory(r, s.data, s.size) == TARN_OK);
  CHECK(tarn_reader_test(r) == TARN_OK);
  tarn_free(r);
  /* A byte of the first body changed: the test finds it, and says so. */
  s.data[60] ^= 1;
  r = tarn_reader_new();
  CHECK(tarn_reader_open_memory(r, s.data, s.size) == TARN_OK);
  CHECK(tarn_reader_test(r) == TARN_DAMAGED);
  tarn_free(r);
  /* Read, the entry's segment fails its check before a byte is given; the details name it. */
  r = tarn_reader_new();
  CHECK(tarn_reader_open_memory(r, s.data, s.size) == TARN_OK);
  CHECK(tarn_reader_next(r, &e) == TARN_OK);
  char byte;
  CHECK(tarn_reader_read(r, &byte, 1) == TARN_E_CORRUPT);
  tarn_error_info info;
  CHECK(tarn_error_details(r, &info) == TARN_OK);
  CHECK(info.code == TARN_E_CORRUPT && info.damage == TARN_DAMAGE_BODY && info.segment == 0);
  tarn_free(r);
  free(s.data);
  free(prose);
}

static void calls_out_of_turn(void) {
  tarn_free(NULL);
  CHECK(tarn_version_string() != NULL && tarn_version_string()[0] != '\0');
  CHECK(tarn_writer_close(NULL, NULL) == TARN_E_INVALID);
  tarn* w = tarn_writer_new();
  tarn* r = tarn_reader_new();
  CHECK(tarn_writer_add_buffer(w, "a", "x", 1, TARN_STORE) == TARN_E_INVALID); /* not open */
  CHECK(tarn_reader_open_memory(w, "tRn\1", 4) == TARN_E_INVALID);             /* a writer */
  CHECK(tarn_writer_open_path(r, "x") == TARN_E_INVALID);                      /* a reader */
  CHECK(tarn_writer_set_format(w, 7) == TARN_E_INVALID);
  CHECK(strstr(tarn_error_string(w), "format") != NULL);
  sink s = {NULL, 0};
  CHECK(tarn_writer_open_callback(w, to_sink, &s) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "a", "x", 1, 'z') == TARN_E_INVALID);
  CHECK(tarn_writer_add_buffer(w, "", "x", 1, TARN_STORE) == TARN_E_NAME);
  char long_name[1100];
  memset(long_name, 'n', sizeof long_name - 1);
  long_name[sizeof long_name - 1] = '\0';
  CHECK(tarn_writer_add_buffer(w, long_name, "x", 1, TARN_STORE) == TARN_E_NAME);
  /* Names that extraction could not give a file, under them or at all. */
  static const char* const unextractable[] = {"x/", "d/.", "..", "a/../b", "a/..", "///", "."};
  for (size_t i = 0; i < sizeof unextractable / sizeof *unextractable; ++i) {
    CHECK(tarn_writer_add_buffer(w, unextractable[i], "x", 1, TARN_STORE) == TARN_E_NAME);
    CHECK(tarn_writer_add_file(w, unextractable[i], "/dev/null", TARN_STORE) == TARN_E_NAME);
  }
  CHECK(tarn_writer_add_file(w, "a", "/nonexistent/file", TARN_STORE) == TARN_E_OPEN);
  tarn_error_info info;
  CHECK(tarn_error_details(w, &info) == TARN_OK);
  CHECK(info.code == TARN_E_OPEN && info.system_error == ENOENT);
  CHECK(strcmp(info.path, "/nonexistent/file") == 0);
  /* None of these harm the writer. */
  CHECK(tarn_writer_add_buffer(w, "a", "x", 1, TARN_STORE) == TARN_OK);
  /* Extracted under their safe paths: "b", "c" and "d/e". */
  CHECK(tarn_writer_add_buffer(w, "/b", "x", 1, TARN_STORE) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "../c", "x", 1, TARN_STORE) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "d/./e", "x", 1, TARN_STORE) == TARN_OK);
  CHECK(tarn_writer_close(w, NULL) == TARN_OK);
  CHECK(s.size == 4 + (1 + 10 + 1) + (2 + 10 + 1) + (4 + 10 + 1) + (5 + 10 + 1));
  tarn_free(w);
  CHECK(tarn_reader_open_memory(r, "not an archive", 14) == TARN_E_NOT_ARCHIVE);
  /* A failed open leaves the reader fresh. */
  CHECK(tarn_reader_open_memory(r, s.data, s.size) == TARN_OK);
  tarn_free(r);
  free(s.data);
}

static void damage_kills_the_handle(void) {
  sink s = {NULL, 0};
  char* prose = text(50000, 2);
  tarn* w = tarn_writer_new();
  tarn_writer_open_callback(w, to_sink, &s);
  tarn_writer_add_buffer(w, "prose", prose, 50000, TARN_COMPRESS);
  tarn_writer_close(w, NULL);
  tarn_free(w);
  /* The payload's middle flipped: the block does not decode to its size. */
  for (size_t i = 40; i < 60; ++i) s.data[i] ^= 0x5A;
  tarn* r = tarn_reader_new();
  CHECK(tarn_reader_open_memory(r, s.data, s.size) == TARN_OK);
  tarn_entry e;
  CHECK(tarn_reader_next(r, &e) == TARN_OK);
  char* out = malloc(50000);
  ptrdiff_t n = 0;
  ptrdiff_t got;
  while ((got = tarn_reader_read(r, out + n, 50000 - (size_t)n)) > 0) n += got;
  CHECK(got == TARN_E_CORRUPT);
  /* Dead: every later call gives the error again. */
  CHECK(tarn_reader_next(r, &e) == TARN_E_CORRUPT);
  CHECK(tarn_reader_read(r, out, 10) == TARN_E_CORRUPT);
  CHECK(strstr(tarn_error_string(r), "damaged") != NULL);
  tarn_free(r);

  /* Cut short: the listing ends with the cut. */
  r = tarn_reader_new();
  CHECK(tarn_reader_open_memory(r, s.data, s.size - 3) == TARN_OK);
  CHECK(tarn_reader_next(r, &e) == TARN_OK);
  CHECK(tarn_reader_next(r, &e) == TARN_E_TRUNCATED);
  tarn_free(r);
  free(out);
  free(prose);
  free(s.data);
}

/* An archive in memory, read through callbacks. */
typedef struct {
  const unsigned char* data;
  size_t size;
  size_t at;
} source;

static ptrdiff_t from_source(void* user, void* data, size_t n) {
  source* s = user;
  const size_t left = s->size - s->at;
  if (n > left) n = left;
  memcpy(data, s->data + s->at, n);
  s->at += n;
  return (ptrdiff_t)n;
}

static int seek_source(void* user, int64_t offset) {
  source* s = user;
  if (offset < 0 || (size_t)offset > s->size) return -1;
  s->at = (size_t)offset;
  return 0;
}

static ptrdiff_t refuse(void* user, const void* data, size_t n) {
  (void)user;
  (void)data;
  (void)n;
  return -1;
}

static int64_t most_read = 0;
static int note_progress(void* user, const tarn_progress* progress) {
  (void)user;
  if (progress->archive_read > most_read) most_read = progress->archive_read;
  return 0;
}

static void callbacks(void) {
  char* prose = text(100000, 4);
  sink s = {NULL, 0};
  tarn* w = tarn_writer_new();
  tarn_writer_open_callback(w, to_sink, &s);
  CHECK(tarn_writer_add_buffer(w, "first", prose, 100000, TARN_COMPRESS) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "second", prose, 50000, TARN_COMPRESS) == TARN_OK);
  CHECK(tarn_writer_close(w, NULL) == TARN_OK);
  tarn_free(w);

  /* With a seek, entries are read; the second after the first was skipped. */
  source in = {s.data, s.size, 0};
  tarn* r = tarn_reader_new();
  tarn_set_progress_callback(r, note_progress, NULL);
  CHECK(tarn_reader_open_callbacks(r, from_source, seek_source, &in) == TARN_OK);
  tarn_entry e;
  CHECK(tarn_reader_next(r, &e) == TARN_OK && e.size == 100000);
  CHECK(tarn_reader_next(r, &e) == TARN_OK && strcmp(e.name, "second") == 0);
  char* out = malloc(100001);
  CHECK(read_all(r, out, 100001, 5000) == 50000 && memcmp(out, prose, 50000) == 0);
  CHECK(tarn_reader_next(r, &e) == TARN_EOF);
  CHECK(most_read > 0);
  tarn_free(r);

  /* Without one, entries are listed but not read. */
  in.at = 0;
  r = tarn_reader_new();
  CHECK(tarn_reader_open_callbacks(r, from_source, NULL, &in) == TARN_OK);
  CHECK(tarn_reader_next(r, &e) == TARN_OK);
  CHECK(tarn_reader_read(r, out, 10) == TARN_E_UNSUPPORTED);
  CHECK(tarn_reader_next(r, &e) == TARN_OK && e.size == 50000);
  CHECK(tarn_reader_next(r, &e) == TARN_EOF);
  tarn_free(r);

  /* A write callback that refuses: the writer is dead, with the system's reason. */
  w = tarn_writer_new();
  CHECK(tarn_writer_open_callback(w, refuse, NULL) == TARN_OK);
  int code = tarn_writer_add_buffer(w, "first", prose, 100000, TARN_COMPRESS);
  if (code == TARN_OK) code = tarn_writer_close(w, NULL);
  CHECK(code == TARN_E_WRITE);
  tarn_error_info info;
  tarn_error_details(w, &info);
  CHECK(info.system_error == EIO);
  CHECK(tarn_writer_add_buffer(w, "more", "x", 1, TARN_STORE) == TARN_E_WRITE);
  tarn_free(w);
  free(out);
  free(prose);
  free(s.data);
}

static int cancel_at_second(void* user, const tarn_progress* progress) {
  (void)progress;
  return ++*(int*)user >= 2;
}

static void whole_or_nothing(const char* folder) {
  char path[4096];
  snprintf(path, sizeof path, "%s/arch.trn", folder);
  char* prose = text(300000, 3);

  /* Freed without a close: no archive, and none at the name before the close either. */
  tarn* w = tarn_writer_new();
  CHECK(tarn_writer_open_path(w, path) == TARN_OK);
  CHECK(!exists(path));
  CHECK(tarn_writer_add_buffer(w, "prose", prose, 300000, TARN_COMPRESS) == TARN_OK);
  tarn_free(w);
  CHECK(!exists(path));

  /* Two writers of one name: the first to close names its archive; the other finds the name
     taken at its close, and leaves that archive as it is. */
  tarn* first = tarn_writer_new();
  tarn* second = tarn_writer_new();
  CHECK(tarn_writer_open_path(first, path) == TARN_OK);
  CHECK(tarn_writer_open_path(second, path) == TARN_OK);
  CHECK(tarn_writer_add_buffer(first, "first", "1", 1, TARN_STORE) == TARN_OK);
  CHECK(tarn_writer_add_buffer(second, "second", "2", 1, TARN_STORE) == TARN_OK);
  CHECK(tarn_writer_close(first, NULL) == TARN_OK);
  CHECK(tarn_writer_close(second, NULL) == TARN_E_EXISTS);
  tarn_free(second);
  tarn_free(first);
  tarn* named = tarn_reader_new();
  tarn_entry entry;
  CHECK(tarn_reader_open_path(named, path) == TARN_OK);
  CHECK(tarn_reader_next(named, &entry) == TARN_OK && strcmp(entry.name, "first") == 0);
  tarn_free(named);
  CHECK(remove(path) == 0);

  /* Cancelled by its progress callback: no archive, and the handle is dead. */
  int polls = 0;
  w = tarn_writer_new();
  tarn_writer_set_threads(w, 1);
  tarn_set_progress_callback(w, cancel_at_second, &polls);
  CHECK(tarn_writer_open_path(w, path) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "prose", prose, 300000, TARN_COMPRESS) == TARN_E_CANCELED);
  CHECK(!exists(path));
  CHECK(tarn_writer_close(w, NULL) == TARN_E_CANCELED);
  tarn_free(w);

  /* Its unfinished file removed, as a signal handler would: the close cannot finish it. */
  w = tarn_writer_new();
  CHECK(tarn_writer_open_path(w, path) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "x", "x", 1, TARN_STORE) == TARN_OK);
  tarn_remove_unfinished(w);
  CHECK(!exists(path));
  CHECK(tarn_writer_close(w, NULL) == TARN_E_CANCELED);
  CHECK(!exists(path));
  tarn_free(w);

  /* Closed: a whole archive, extracted again under new names into a folder. */
  w = tarn_writer_new();
  CHECK(tarn_writer_open_path(w, path) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "prose", prose, 300000, TARN_COMPRESS) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "../up", "outside?", 8, TARN_STORE) == TARN_OK);
  CHECK(tarn_writer_add_buffer(w, "a/../b", "unsafe", 6, TARN_STORE) == TARN_E_NAME);
  CHECK(tarn_writer_add_buffer(w, "link/b", "through a link?", 15, TARN_STORE) == TARN_OK);
  CHECK(tarn_writer_close(w, NULL) == TARN_OK);
  tarn_free(w);
  char out[4096];
  snprintf(out, sizeof out, "%s/out", folder);
  CHECK(make_folder(out) == 0);
  char link[4200];
  snprintf(link, sizeof link, "%s/link", out);
  const int linked = make_link(".", link) == 0;
  CHECK(linked || !links_always);
  tarn* r = tarn_reader_new();
  CHECK(tarn_reader_open_path(r, path) == TARN_OK);
  const char* names[] = {"renamed/prose.txt"};
  /* link/b is skipped: a link on its path */
  CHECK(tarn_reader_extract_all(r, out, names, 1) == (linked ? TARN_PARTIAL : TARN_OK));
  CHECK(tarn_reader_next(r, NULL) == TARN_E_INVALID); /* extracted: no more */
  tarn_free(r);
  char file[4200];
  snprintf(file, sizeof file, "%s/renamed/prose.txt", out);
  FILE* f = fopen(file, "rb");
  CHECK(f != NULL);
  if (f != NULL) {
    char* back = malloc(300001);
    CHECK(fread(back, 1, 300001, f) == 300000 && memcmp(back, prose, 300000) == 0);
    free(back);
    fclose(f);
  }
  snprintf(file, sizeof file, "%s/up", out); /* the leading ../ dropped */
  CHECK(exists(file));
  snprintf(file, sizeof file, "%s/b", out);
  CHECK(!exists(file));
  free(prose);
}

int main(void) {
  char folder[1024];
  if (make_temporary_folder(folder, sizeof folder) != 0) return 1;
  round_trip_in_memory();
  calls_out_of_turn();
  damage_kills_the_handle();
  callbacks();
  format_two();
  whole_or_nothing(folder);
  char command[4200];
  snprintf(command, sizeof command, remove_command, folder);
  if (system(command) != 0) ++failures;
  printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
