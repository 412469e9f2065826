// The compute roofline of the kernels: vpmaddwd alone, at the widest width
// the host has, in independent chains that touch no memory.
#ifndef HALVO_BENCH_MADD_PROBE_H
#define HALVO_BENCH_MADD_PROBE_H

#include <cstdint>

// Runs `rounds` rounds; returns a value that keeps them alive and adds the
// int16 multiply-adds done to *multiply_adds.
uint64_t madd_probe(uint64_t rounds, uint64_t *multiply_adds);

// The same with each product added into an accumulator of its own, as a
// kernel must: the ceiling for vpmaddwd and vpaddd sharing the vector
// units.
uint64_t madd_add_probe(uint64_t rounds, uint64_t *multiply_adds);

#endif
