// The roofline for the kernel: the rate at which one thread streams through
// a buffer with the widest loads the host has and next to no arithmetic.
// It reads four stretches of the buffer side by side, because a single
// stream leaves much of the DRAM bandwidth of these machines unused, while
// the kernel reads several rows at a time. Built -O3 -march=native.
#include "intrinsics.h"

#include <cstddef>
#include <cstdint>

namespace {

#if defined(__AVX512F__)
using vec = __m512i;
vec load(const unsigned char *p) {
  return _mm512_loadu_si512(p);
}
vec combine(vec a, vec b) {
  return _mm512_or_si512(a, b);
}
uint64_t fold(vec a) {
  return static_cast<uint64_t>(_mm512_reduce_or_epi64(a));
}
#elif defined(__AVX2__)
using vec = __m256i;
vec load(const unsigned char *p) {
  return _mm256_loadu_si256(reinterpret_cast<const vec *>(p));
}
vec combine(vec a, vec b) {
  return _mm256_or_si256(a, b);
}
uint64_t fold(vec a) {
  const __m128i s = _mm_or_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(s, _mm_unpackhi_epi64(s, s))));
}
#else
using vec = __m128i;
vec load(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const vec *>(p));
}
vec combine(vec a, vec b) {
  return _mm_or_si128(a, b);
}
uint64_t fold(vec a) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(a, _mm_unpackhi_epi64(a, a))));
}
#endif

constexpr size_t streams = 4;

}  // namespace

// Reads every byte of [p, p + n) once; the result keeps the loads alive.
uint64_t read_probe(const void *data, size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  constexpr size_t V = sizeof(vec), step = 2 * V;
  const size_t stretch = n / streams / step * step;
  vec a[streams], b[streams];
  for (size_t s = 0; s < streams; s++) a[s] = b[s] = vec{};
  for (size_t i = 0; i < stretch; i += step) {
    for (size_t s = 0; s < streams; s++) {
      a[s] = combine(a[s], load(p + s * stretch + i));
      b[s] = combine(b[s], load(p + s * stretch + i + V));
    }
  }
  uint64_t tail = 0;
  for (size_t i = streams * stretch; i < n; i++) tail |= p[i];
  vec all{};
  for (size_t s = 0; s < streams; s++) all = combine(all, combine(a[s], b[s]));
  return fold(all) | tail;
}
