// The rooflines for the kernels: the rate at which one thread reads a
// stretch of memory with aligned loads of one width and next to no
// arithmetic, unrolled, eight stretches side by side, as many as the row
// kernel's bands. The best read of some bytes is the fastest of these on
// them. Built -O3 -march=native, so that the widths are those of the host.
#ifndef HALVO_BENCH_READ_PROBE_H
#define HALVO_BENCH_READ_PROBE_H

#include <cstddef>
#include <cstdint>
#include <span>

struct read_probe {
  const char *name;
  // Reads every byte of [data, data + n): aligned vectors from the first
  // aligned address on, and the bytes before it and after the last whole
  // vector with one unaligned load at each end (one at a time when n is
  // below a vector); the result keeps the loads alive.
  uint64_t (*read)(const void *data, size_t n);
};

// 32- and, on AVX-512 hosts, 64-byte loads; 16-byte ones on hosts without
// AVX2. Each width in two forms: two vectors a stream a step (x2) and one
// (x1).
std::span<const read_probe> read_probes();

#endif
