#include "read_probe.h"

#include "kernels/intrinsics.h"

namespace {

// Per width: an aligned load, a combination that keeps every load, and a
// fold of a vector to 64 bits.
struct w16 {
  using vec = __m128i;
  static vec load(const unsigned char *p) {
    return _mm_load_si128(reinterpret_cast<const vec *>(p));
  }
  static vec loadu(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const vec *>(p));
  }
  static vec combine(vec a, vec b) { return _mm_or_si128(a, b); }
  static uint64_t fold(vec a) {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(a, _mm_unpackhi_epi64(a, a))));
  }
};

#if defined(__AVX2__)
struct w32 {
  using vec = __m256i;
  static vec load(const unsigned char *p) {
    return _mm256_load_si256(reinterpret_cast<const vec *>(p));
  }
  static vec loadu(const unsigned char *p) {
    return _mm256_loadu_si256(reinterpret_cast<const vec *>(p));
  }
  static vec combine(vec a, vec b) { return _mm256_or_si256(a, b); }
  // Halves the width and leaves the rest to the narrower fold; OR loses no set bit on the way.
  static uint64_t fold(vec a) {
    return w16::fold(_mm_or_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
  }
};
#endif

#if defined(__AVX512F__)
struct w64 {
  using vec = __m512i;
  static vec load(const unsigned char *p) { return _mm512_load_si512(p); }
  static vec loadu(const unsigned char *p) { return _mm512_loadu_si512(p); }
  static vec combine(vec a, vec b) { return _mm512_or_si512(a, b); }
  static uint64_t fold(vec a) {
    return w32::fold(_mm256_or_si256(_mm512_castsi512_si256(a), _mm512_extracti64x4_epi64(a, 1)));
  }
};
#endif

constexpr size_t streams = 8;

// Each step, every stream loads `per` vectors. Two a step take fewer
// instructions a byte; one a step is the order in which the row kernel's
// bands read, which some levels of memory serve faster. The streams lie
// the same way with either.
template <class W, size_t per>
uint64_t read_aligned(const void *data, size_t n) {
  using vec = typename W::vec;
  constexpr size_t V = sizeof(vec), step = 2 * V;
  const auto *p = static_cast<const unsigned char *>(data);
  if (n < V) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; i++) bytes |= p[i];
    return bytes;
  }
  const size_t head = (V - reinterpret_cast<uintptr_t>(p) % V) % V;
  const unsigned char *q = p + head;
  const size_t body = (n - head) / V * V, stretch = body / streams / step * step;
  const vec ends = W::combine(W::loadu(p), W::loadu(p + n - V));
  // Too few bytes for a step in each stream: one stream, without the cost
  // of setting up and folding the others.
  if (stretch == 0) {
    vec a = ends;
    size_t i = 0;
    for (; i + step <= body; i += step)
      a = W::combine(a, W::combine(W::load(q + i), W::load(q + i + V)));
    if (i < body) a = W::combine(a, W::load(q + i));
    return W::fold(a);
  }
  vec acc[streams];
  for (size_t s = 0; s < streams; s++) acc[s] = vec{};
  for (size_t i = 0; i < stretch; i += per * V)
    for (size_t s = 0; s < streams; s++) {
      const unsigned char *at = q + s * stretch + i;
      if constexpr (per == 2)
        acc[s] = W::combine(acc[s], W::combine(W::load(at), W::load(at + V)));
      else
        acc[s] = W::combine(acc[s], W::load(at));
    }
  for (size_t i = streams * stretch; i < body; i += V) acc[0] = W::combine(acc[0], W::load(q + i));
  vec all = ends;
  for (size_t s = 0; s < streams; s++) all = W::combine(all, acc[s]);
  return W::fold(all);
}

constexpr read_probe probes[] = {
#if !defined(__AVX2__)
    {"read16x2", read_aligned<w16, 2>},
    {"read16x1", read_aligned<w16, 1>},
#else
    {"read32x2", read_aligned<w32, 2>},
    {"read32x1", read_aligned<w32, 1>},
#endif
#if defined(__AVX512F__)
    {"read64x2", read_aligned<w64, 2>},
    {"read64x1", read_aligned<w64, 1>},
#endif
};

}  // namespace

std::span<const read_probe> read_probes() {
  return probes;
}
