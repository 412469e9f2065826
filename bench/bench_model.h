// Models for the benchmarks: written to a temporary file with pseudo-random
// weights, opened, and unlinked, so that the mapping alone keeps them.
#ifndef HALVO_BENCH_MODEL_H
#define HALVO_BENCH_MODEL_H

#include <cstdint>

#include "halvo.h"

struct bench_shape {
  const char *name;
  int32_t layers, dim, hidden;
};

// Aborts when the file cannot be written or opened.
halvo_model make_bench_model(const bench_shape &s);

#endif
