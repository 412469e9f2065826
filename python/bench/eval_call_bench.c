/*
 * The time of one halvo_eval call on a model, for comparison with one
 * Model.digest call from Python on the same model (python_bench.py runs
 * both). Prints nanoseconds per call, the best of a few rounds.
 *
 *   eval_call_bench MODEL CALLS
 */
#include <halvo.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODEL CALLS\n", argv[0]);
    return 2;
  }
  halvo_model model;
  if (halvo_open(argv[1], &model) != HALVO_OK) {
    fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 1;
  }
  const long calls = atol(argv[2]);
  unsigned char seed[32] = {0}, digest[32], sink = 0;
  double best = 1e30;
  for (int round = 0; round < 5; round++) {
    const double t0 = now();
    for (long i = 0; i < calls; i++) {
      halvo_eval(&model, seed, (uint32_t)i, digest);
      sink ^= digest[0];
    }
    const double per_call = (now() - t0) / (double)calls;
    if (per_call < best) best = per_call;
  }
  printf("%.1f %u\n", best * 1e9, sink);
  halvo_close(&model);
  return 0;
}
