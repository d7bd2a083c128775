/* Lists a tarn archive: each entry's size, its size in the archive, its mode and its name.
 * Usage: list_archive ARCHIVE */
#include <stdio.h>

#include <tarn.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
    return 2;
  }
  tarn* reader = tarn_reader_new();
  if (reader == NULL) return 1;
  int result = tarn_reader_open_path(reader, argv[1]);
  tarn_entry entry;
  while (result == TARN_OK && (result = tarn_reader_next(reader, &entry)) == TARN_OK) {
    printf("%10lld %10lld %c %s\n", (long long)entry.size, (long long)entry.packed, entry.mode,
           entry.name);
  }
  if (result != TARN_EOF) fprintf(stderr, "%s: %s\n", argv[1], tarn_error_string(reader));
  tarn_free(reader);
  return result == TARN_EOF ? 0 : 1;
}
