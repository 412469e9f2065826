// The compute roofline of the kernels: register-only probes of each
// multiply-add instruction at each width, each built for its own instruction
// set (madd_probe_isa.cpp) and run only where the processor has it, so that
// each kernel's rate can be set beside the best the processor can do. The
// probes are the program's, never the library's.
#ifndef HALVO_BENCH_MADD_PROBE_H
#define HALVO_BENCH_MADD_PROBE_H

#include <cstdint>
#include <span>

// Runs `rounds` rounds; returns a value that keeps them alive and adds the
// int16 multiply-adds done to *multiply_adds.
using probe_fn = uint64_t (*)(uint64_t rounds, uint64_t *multiply_adds);

struct madd_probe {
  const char *name;  // the instruction and its width, "vpdpwssd/512"
  probe_fn run;      // null where this processor lacks the instruction set
  // What a kernel may reach: vpmaddwd + vpaddd and vpdpwssd; vpmaddwd alone
  // is only a bound on the multiplier.
  bool roofline;
};

// Every probe, those this processor lacks with a null run.
std::span<const madd_probe> madd_probes();

// Multiply-adds per second of a probe on `threads` threads (at least 1)
// for about `seconds`.
double probe_rate(const madd_probe &p, int threads, double seconds);

// The host's peak: the fastest roofline probe it runs, each timed on one
// thread for `seconds`. A kernel's share of the peak is best timed in turns
// with the probe's run: on a shared host the probe's rate moves by a
// quarter within seconds.
const madd_probe &fastest_probe(double seconds);

#endif
