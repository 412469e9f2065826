// A failed property aborts, which libFuzzer reports as a finding and the
// replay driver as a crash.
#ifndef HALVO_FUZZ_CHECK_H
#define HALVO_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define HALVO_FUZZ_CHECK(cond)                                                      \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif
