/*
 * The C library's digests, for the package's tests to compare with: reads
 * 'SEED NONCE' lines (64 hex digits, a decimal nonce) from standard input
 * and prints each digest's 64 hex digits, through libhalvo's halvo_eval.
 *
 *   node_c_digests MODEL
 */
#include <halvo.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s MODEL\n", argv[0]);
    return 2;
  }
  halvo_model model;
  const int status = halvo_open(argv[1], &model);
  if (status != HALVO_OK) {
    fprintf(stderr, "%s: cannot open %s: status %d\n", argv[0], argv[1], status);
    return 1;
  }
  char hex[65];
  unsigned long nonce;
  while (scanf("%64s %lu", hex, &nonce) == 2) {
    unsigned char seed[32], digest[32];
    for (int i = 0; i < 32; i++) {
      unsigned byte;
      if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return 1;
      seed[i] = (unsigned char)byte;
    }
    halvo_eval(&model, seed, (uint32_t)nonce, digest);
    for (int i = 0; i < 32; i++) printf("%02x", digest[i]);
    printf("\n");
  }
  halvo_close(&model);
  return 0;
}
