/* A program built against an installed halvo: writes the smallest model,
 * opens it and checks the fingerprint against halvo_fnv64 of the same bytes. */
#include <stdio.h>
#include <string.h>

#include <halvo.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  unsigned char file[408] = {'H', 'L', 'V', 'O', '1', 0, 0, 0, 1, 0, 0, 0, 64, 0, 0, 0, 1};
  FILE *f = fopen(argv[1], "wb");
  if (f == NULL || fwrite(file, 1, sizeof file, f) != sizeof file || fclose(f) != 0) return 1;

  halvo_model m;
  if (halvo_open(argv[1], &m) != HALVO_OK) return 1;
  int ok = m.layers == 1 && m.dim == 64 && m.hidden == 1 && m.size == sizeof file &&
           m.fingerprint == halvo_fnv64(file, sizeof file);
  halvo_close(&m);
  printf("consumer: %s\n", ok ? "ok" : "wrong record");
  return ok ? 0 : 1;
}
