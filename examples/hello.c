/* Writes the smallest valid model (one layer, dim 64, hidden 1) and opens it
 * through the public interface. */
#include <stdio.h>
#include <string.h>

#include "halvo.h"

static int write_tiny_model(const char *path) {
  unsigned char file[408] = {'H', 'L', 'V', 'O', '1', 0, 0, 0};
  const int32_t dims[3] = {1, 64, 1}; /* layers, dim, hidden */
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 4; b++) file[8 + 4 * i + b] = (unsigned char)(dims[i] >> (8 * b));
  for (size_t i = 24; i < sizeof file; i += 2) file[i] = (unsigned char)(i * 7); /* weights */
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
  halvo_close(&model);
  return 0;
}
