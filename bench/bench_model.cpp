/*
 * Builds a model file of the given shape, its header and then xorshift bytes in chunks of up to 1
 * MiB, and returns the opened model.
 */
#include "bench_model.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "model/model_format.h"

halvo_model make_bench_model(const bench_shape &s) {
  char path[] = "/tmp/halvo-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  FILE *f = fdopen(fd, "wb");
  unsigned char header[halvo::kHeaderSize];
  halvo::write_header(header, {s.layers, s.dim, s.hidden});
  std::fwrite(header, 1, sizeof header, f);
  // The leading size_t keeps the product out of int32_t; 4 layers of 256 by 1024 give 3,145,728
  // weights, two bytes each.
  const size_t count = size_t{3} * s.layers * s.dim * s.hidden;
  std::vector<unsigned char> chunk(1 << 20);
  // Must not be zero, or every later state would be zero too.
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (size_t written = 0; written < 2 * count;) {
    const size_t n = std::min(chunk.size(), 2 * count - written);
    for (size_t i = 0; i < n; i++) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      chunk[i] = static_cast<unsigned char>(x >> 24);
    }
    std::fwrite(chunk.data(), 1, n, f);
    written += n;
  }
  if (std::fclose(f) != 0) std::abort();
  halvo_model m;
  if (halvo_open(path, &m) != HALVO_OK) std::abort();
  unlink(path);
  return m;
}
