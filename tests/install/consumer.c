/* A program built against an installed halvo: writes the smallest model
 * (W1 = W2 = 0, W3 = +1), opens it, checks the fingerprint against
 * halvo_fnv64 of the same bytes, expands the all-zero seed and evaluates. */
#include <stdio.h>
#include <string.h>

#include <halvo.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  unsigned char file[408] = {'H', 'L', 'V', 'O', '1', 0, 0, 0, 1, 0, 0, 0, 64, 0, 0, 0, 1};
  for (int i = 280; i < 408; i += 2) file[i] = 1;
  FILE *f = fopen(argv[1], "wb");
  if (f == NULL || fwrite(file, 1, sizeof file, f) != sizeof file || fclose(f) != 0) return 1;

  halvo_model m;
  if (halvo_open(argv[1], &m) != HALVO_OK) return 1;
  int ok = m.layers == 1 && m.dim == 64 && m.hidden == 1 && m.size == sizeof file &&
           m.fingerprint == halvo_fnv64(file, sizeof file);

  /* The all-zero seed with nonce 0: block 0 all -1, block 1 +1 at 7, 9, 10, 12. */
  const unsigned char seed[32] = {0};
  int16_t signs[128];
  halvo_expand(seed, 0, signs, 128);
  ok = ok && signs[0] == -1 && signs[63] == -1 && signs[71] == 1 && signs[72] == -1;

  /* Every state element becomes +1: all 64 bits of bytes 0-7 set. */
  unsigned char digest[32], expected[32] = {0};
  memset(expected, 0xff, 8);
  halvo_eval(&m, seed, 7, digest);
  ok = ok && memcmp(digest, expected, sizeof digest) == 0;

  halvo_close(&m);
  printf("consumer: %s\n", ok ? "ok" : "wrong result");
  return ok ? 0 : 1;
}
