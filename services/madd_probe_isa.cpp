// The register-only probes of one kernel level, PROBE_SET, built once per
// level with that level's flags (madd_probe.cmake) and run only where the
// processor has its instruction set. Each probe keeps independent chains in registers and
// touches no memory, so it shows what the vector units can do: vpmaddwd
// alone; vpmaddwd with each product added into an accumulator of its own by
// vpaddd, as the kernels without VNNI must; vpdpwssd, which does both in one
// instruction (in asm, "%{vex%}" is the {vex} pseudo-prefix of AVX-VNNI). The
// instructions are asm statements tied to their
// accumulators: written with the intrinsics, gcc copies every chain to a
// fresh register each round and spills them, which would make the roofline
// the compiler's rather than the processor's.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernels/intrinsics.h"
#include "madd_probe.h"

#define PROBE_CAT2(a, b) a##_##b
#define PROBE_CAT(a, b) PROBE_CAT2(a, b)
#define PROBE_NAME(what) PROBE_CAT(what, PROBE_SET)

namespace {

// Enough chains to cover the latency at two instructions a cycle, within
// the registers: 32 with EVEX, 16 without.
#if defined(__AVX512F__)
constexpr size_t kChains = 24;
#else
constexpr size_t kChains = 12;
#endif

// acc = madd(acc, b); acc += madd(a, b) through a scratch register t; and
// acc += a * b in pairs.
template <class vec>
struct ops {
  static void madd(vec &acc, vec b) {
#if defined(__AVX__)
    __asm__("vpmaddwd %1, %0, %0" : "+v"(acc) : "v"(b));
#else
    __asm__("pmaddwd %1, %0" : "+x"(acc) : "x"(b));
#endif
  }
  static void madd_add(vec &acc, vec a, vec b) {
    vec t;
#if defined(__AVX__)
    __asm__("vpmaddwd %2, %3, %1\n\tvpaddd %1, %0, %0" : "+v"(acc), "=&v"(t) : "v"(a), "v"(b));
#else
    __asm__("movdqa %3, %1\n\tpmaddwd %2, %1\n\tpaddd %1, %0"
            : "+x"(acc), "=&x"(t)
            : "x"(a), "x"(b));
#endif
  }
#if defined(__AVX512VNNI__)
  static void dpwssd(vec &acc, vec a, vec b) {
    __asm__("vpdpwssd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
  }
#elif defined(__AVXVNNI__)
  static void dpwssd(vec &acc, vec a, vec b) {
    __asm__("%{vex%} vpdpwssd %2, %1, %0" : "+x"(acc) : "x"(a), "x"(b));
  }
#endif
};

template <class vec>
vec set1(int16_t value) {
  int16_t all[sizeof(vec) / 2];
  for (int16_t &e : all) e = value;
  vec v;
  std::memcpy(&v, all, sizeof v);
  return v;
}

// By value, unrolled: an accumulator whose address is taken lives in
// memory.
template <class vec, size_t N>
uint64_t fold(const vec (&acc)[N]) {
  vec all = acc[0];
#pragma GCC unroll 32
  for (size_t i = 1; i < N; i++) all ^= acc[i];
  uint64_t words[sizeof(vec) / 8];
  std::memcpy(words, &all, sizeof all);
  uint64_t folded = 0;
  for (uint64_t w : words) folded ^= w;
  return folded;
}

// Every loop over the chains is unrolled, or gcc keeps them in memory.
template <class vec>
uint64_t run_madd(uint64_t rounds, uint64_t *multiply_adds) {
  vec acc[kChains];
#pragma GCC unroll 32
  for (size_t i = 0; i < kChains; i++) acc[i] = set1<vec>(static_cast<int16_t>(i + 1));
  const vec b = set1<vec>(-3);
  for (uint64_t r = 0; r < rounds; r++) {
#pragma GCC unroll 32
    for (size_t i = 0; i < kChains; i++) ops<vec>::madd(acc[i], b);
  }
  *multiply_adds += rounds * kChains * (sizeof(vec) / 2);
  return fold(acc);
}

template <class vec>
uint64_t run_madd_add(uint64_t rounds, uint64_t *multiply_adds) {
  constexpr size_t chains = kChains / 2, inputs = 4;
  vec acc[chains], in[inputs];
#pragma GCC unroll 32
  for (size_t i = 0; i < chains; i++) acc[i] = set1<vec>(static_cast<int16_t>(i + 1));
#pragma GCC unroll 32
  for (size_t i = 0; i < inputs; i++) in[i] = set1<vec>(static_cast<int16_t>(3 * i + 5));
  const vec b = set1<vec>(-3);
  for (uint64_t r = 0; r < rounds; r++) {
#pragma GCC unroll 32
    for (size_t i = 0; i < chains; i++) ops<vec>::madd_add(acc[i], in[i % inputs], b);
  }
  *multiply_adds += rounds * chains * (sizeof(vec) / 2);
  return fold(acc);
}

#if defined(__AVX512VNNI__) || defined(__AVXVNNI__)
template <class vec>
uint64_t run_dpwssd(uint64_t rounds, uint64_t *multiply_adds) {
  vec acc[kChains];
#pragma GCC unroll 32
  for (size_t i = 0; i < kChains; i++) acc[i] = set1<vec>(static_cast<int16_t>(i + 1));
  const vec a = set1<vec>(5), b = set1<vec>(-3);
  for (uint64_t r = 0; r < rounds; r++) {
#pragma GCC unroll 32
    for (size_t i = 0; i < kChains; i++) ops<vec>::dpwssd(acc[i], a, b);
  }
  *multiply_adds += rounds * kChains * (sizeof(vec) / 2);
  return fold(acc);
}
#endif

}  // namespace

#if defined(__AVX512VNNI__)
uint64_t PROBE_NAME(dpwssd512)(uint64_t rounds, uint64_t *multiply_adds) {
  return run_dpwssd<__m512i>(rounds, multiply_adds);
}
uint64_t PROBE_NAME(dpwssd256)(uint64_t rounds, uint64_t *multiply_adds) {
  return run_dpwssd<__m256i>(rounds, multiply_adds);
}
uint64_t PROBE_NAME(dpwssd128)(uint64_t rounds, uint64_t *multiply_adds) {
  return run_dpwssd<__m128i>(rounds, multiply_adds);
}
#elif defined(__AVXVNNI__)
uint64_t PROBE_NAME(dpwssd256)(uint64_t rounds, uint64_t *multiply_adds) {
  return run_dpwssd<__m256i>(rounds, multiply_adds);
}
#else
#if defined(__AVX512BW__)
using widest = __m512i;
#elif defined(__AVX2__)
using widest = __m256i;
#else
using widest = __m128i;
#endif
uint64_t PROBE_NAME(madd)(uint64_t rounds, uint64_t *multiply_adds) {
  return run_madd<widest>(rounds, multiply_adds);
}
uint64_t PROBE_NAME(madd_add)(uint64_t rounds, uint64_t *multiply_adds) {
  return run_madd_add<widest>(rounds, multiply_adds);
}
#endif
