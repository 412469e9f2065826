/* Prints digests of a few generated models through the shared library, so
 * that runs on different (emulated) processors can be compared line by line.
 * The models are written into the directory given as the only argument. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <halvo.h>

static uint64_t next(uint64_t *s) {
  *s ^= *s << 13;
  *s ^= *s >> 7;
  *s ^= *s << 17;
  return *s;
}

/* Odd models get full-range weights, even ones weights in {-1, 0, 1} so
 * that zero sums reach the gate. */
static int write_model(const char *path, int32_t layers, int32_t dim, int32_t hidden, int ternary,
                       uint64_t seed) {
  unsigned char header[24] = {'H', 'L', 'V', 'O', '1'};
  const int32_t dims[3] = {layers, dim, hidden};
  for (int i = 0; i < 3; i++)
    for (int b = 0; b < 4; b++)
      header[8 + 4 * i + b] = (unsigned char)((uint32_t)dims[i] >> (8 * b));
  FILE *f = fopen(path, "wb");
  if (f == NULL) return -1;
  fwrite(header, 1, sizeof header, f);
  const size_t count = (size_t)3 * layers * dim * hidden;
  for (size_t i = 0; i < count; i++) {
    const uint64_t r = next(&seed);
    const uint16_t w = ternary ? (uint16_t)((int)(r >> 40) % 3 - 1) : (uint16_t)(r >> 24);
    const unsigned char le[2] = {(unsigned char)w, (unsigned char)(w >> 8)};
    fwrite(le, 1, 2, f);
  }
  return fclose(f);
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  static const int32_t shapes[][3] = {
      {1, 64, 1}, {2, 64, 7}, {3, 320, 17}, {2, 256, 100}, {1, 512, 333}, {2, 128, 64},
  };
  static const uint32_t nonces[] = {0, 1, 0x80000000u, 0xffffffffu};
  char path[4096];
  for (size_t s = 0; s < sizeof shapes / sizeof shapes[0]; s++) {
    snprintf(path, sizeof path, "%s/model%zu.hlvo", argv[1], s);
    if (write_model(path, shapes[s][0], shapes[s][1], shapes[s][2], s % 2 == 0,
                    88172645463325252u + s) != 0)
      return 1;
    halvo_model m;
    if (halvo_open(path, &m) != HALVO_OK) return 1;
    for (size_t n = 0; n < sizeof nonces / sizeof nonces[0]; n++) {
      unsigned char seed[32], digest[32];
      for (int i = 0; i < 32; i++) seed[i] = (unsigned char)(i * 41 + s * 7 + n);
      halvo_eval(&m, seed, nonces[n], digest);
      printf("%d %d %d %08x ", m.layers, m.dim, m.hidden, (unsigned)nonces[n]);
      for (int i = 0; i < 32; i++) printf("%02x", digest[i]);
      printf("\n");
    }
    halvo_close(&m);
  }
  return 0;
}
