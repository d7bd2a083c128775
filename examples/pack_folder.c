/* Packs a folder into a new tarn archive, every regular file below it compressed, as
 * `tarn a ARCHIVE FOLDER` does, and names each file as it goes.
 * Usage: pack_folder ARCHIVE FOLDER */
#include <stdio.h>

#include <tarn.h>

static void on_event(void* user, const tarn_event* event) {
  (void)user;
  if (event->type == TARN_EVENT_ENTRY) printf("%s\n", event->name);
  if (event->type == TARN_EVENT_SKIPPED) printf("skipped: %s\n", event->name);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ARCHIVE FOLDER\n", argv[0]);
    return 2;
  }
  tarn* writer = tarn_writer_new();
  if (writer == NULL) return 1;
  tarn_set_event_callback(writer, on_event, NULL);
  const char* paths[] = {argv[2]};
  const int modes[] = {TARN_COMPRESS};
  int64_t size = 0;
  int result = tarn_writer_open_path(writer, argv[1]);
  if (result == TARN_OK) result = tarn_writer_add_paths(writer, paths, modes, 1);
  if (result == TARN_OK) result = tarn_writer_close(writer, &size);
  if (result == TARN_OK) {
    printf("%s: %lld bytes\n", argv[1], (long long)size);
  } else {
    /* Freed without a close, the writer leaves no archive. */
    fprintf(stderr, "%s: %s\n", argv[1], tarn_error_string(writer));
  }
  tarn_free(writer);
  return result == TARN_OK ? 0 : 1;
}
