// Built -O2 -march=native, so that it runs the width that the bound kernel
// variant runs. The multiply is an asm statement tied to its accumulator:
// written with the intrinsic, gcc copies every chain to a fresh register
// each round and spills them, which would make the roofline the compiler's
// rather than the processor's.
#include "madd_probe.h"

#include "intrinsics.h"

#include <cstddef>
#include <cstring>

namespace {

// Enough chains to cover the latency at two instructions a cycle, within
// the registers.
#if defined(__AVX512BW__)
using vec = __m512i;
constexpr size_t chains = 24;
#elif defined(__AVX2__)
using vec = __m256i;
constexpr size_t chains = 12;
#else
using vec = __m128i;
constexpr size_t chains = 12;
#endif

constexpr size_t lanes = sizeof(vec) / 2;

// acc = madd(acc, b), and acc += madd(a, b) through a scratch register t.
#if defined(__AVX__)
#define PROBE_MADD "vpmaddwd %1, %0, %0"
#define PROBE_MADD_ADD "vpmaddwd %2, %3, %1\n\tvpaddd %1, %0, %0"
#else
#define PROBE_MADD "pmaddwd %1, %0"
#define PROBE_MADD_ADD "movdqa %3, %1\n\tpmaddwd %2, %1\n\tpaddd %1, %0"
#endif

void madd(vec &acc, vec b) {
  __asm__(PROBE_MADD : "+v"(acc) : "v"(b));
}

void madd_add(vec &acc, vec a, vec b) {
  vec t;
  __asm__(PROBE_MADD_ADD : "+v"(acc), "=&v"(t) : "v"(a), "v"(b));
}

vec set1(int16_t value) {
  int16_t all[lanes];
  for (int16_t &e : all) e = value;
  vec v;
  std::memcpy(&v, all, sizeof v);
  return v;
}

vec combine(vec a, vec b) {
  return a ^ b;
}

uint64_t fold(vec a) {
  uint64_t words[sizeof(vec) / 8];
  std::memcpy(words, &a, sizeof a);
  uint64_t all = 0;
  for (uint64_t w : words) all |= w;
  return all;
}

}  // namespace

// Every loop over the chains is unrolled, or gcc keeps them in memory.
uint64_t madd_probe(uint64_t rounds, uint64_t *multiply_adds) {
  vec acc[chains];
#pragma GCC unroll 32
  for (size_t i = 0; i < chains; i++) acc[i] = set1(static_cast<int16_t>(i + 1));
  const vec b = set1(-3);
  for (uint64_t r = 0; r < rounds; r++) {
#pragma GCC unroll 32
    for (size_t i = 0; i < chains; i++) madd(acc[i], b);
  }
  vec all = acc[0];
#pragma GCC unroll 32
  for (size_t i = 1; i < chains; i++) all = combine(all, acc[i]);
  *multiply_adds += rounds * chains * lanes;
  return fold(all);
}

uint64_t madd_add_probe(uint64_t rounds, uint64_t *multiply_adds) {
  constexpr size_t inputs = 4;
  vec acc[chains / 2], in[inputs];
#pragma GCC unroll 32
  for (size_t i = 0; i < chains / 2; i++) acc[i] = set1(static_cast<int16_t>(i + 1));
#pragma GCC unroll 32
  for (size_t i = 0; i < inputs; i++) in[i] = set1(static_cast<int16_t>(3 * i + 5));
  const vec b = set1(-3);
  for (uint64_t r = 0; r < rounds; r++) {
#pragma GCC unroll 32
    for (size_t i = 0; i < chains / 2; i++) madd_add(acc[i], in[i % inputs], b);
  }
  vec all = acc[0];
#pragma GCC unroll 32
  for (size_t i = 1; i < chains / 2; i++) all = combine(all, acc[i]);
  *multiply_adds += rounds * chains / 2 * lanes;
  return fold(all);
}
