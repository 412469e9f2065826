/* Writes the smallest valid model (one layer, dim 64, hidden 1), opens it
 * through the public interface and prints one digest. */
#include <stdio.h>
#include <string.h>

#include "halvo.h"

static int write_tiny_model(const char *path) {
  unsigned char file[408] = {'H', 'L', 'V', 'O', '1', 0, 0, 0};
  const int32_t dims[3] = {1, 64, 1}; /* layers, dim, hidden */
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 4; b++) file[8 + 4 * i + b] = (unsigned char)(dims[i] >> (8 * b));
  uint32_t lcg = 1; /* any weights will do: these come from a small LCG */
  for (size_t i = 24; i < sizeof file; i++) {
    lcg = lcg * 1103515245u + 12345u;
    file[i] = (unsigned char)(lcg >> 24);
  }
  FILE *f = fopen(path, "wb");
  if (f == NULL) return -1;
  size_t n = fwrite(file, 1, sizeof file, f);
  return fclose(f) == 0 && n == sizeof file ? 0 : -1;
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "tiny.hlvo";
  if (write_tiny_model(path) != 0) {
    perror(path);
    return 1;
  }

  halvo_model model;
  int status = halvo_open(path, &model);
  if (status != HALVO_OK) {
    fprintf(stderr, "%s: halvo_open failed with status %d\n", path, status);
    return 1;
  }
  printf("%s: layers %d, dim %d, hidden %d, %zu bytes, fingerprint %016llx\n", path, model.layers,
         model.dim, model.hidden, model.size, (unsigned long long)model.fingerprint);

  const unsigned char seed[32] = {0}; /* any 32 bytes */
  unsigned char digest[32];
  halvo_eval(&model, seed, 7, digest);
  printf("digest of nonce 7 under the zero seed: ");
  for (int i = 0; i < 32; i++) printf("%02x", digest[i]);
  printf("\n");

  halvo_close(&model);
  return 0;
}
