// The variant table, every CPUID and XGETBV read, and the binding of both
// kernels, matvec and batch_matvec, by one decision. The binding is a copy
// of a table entry, plain function pointers, set by a load-time constructor
// rather than GNU indirect functions: an ifunc resolver may run before the
// library's own relocations are applied and crashes under some sanitizers,
// while a copy that starts as the baseline entry is correct even if
// something calls a kernel before the constructor has run.
#include "eval/variants.h"

#include <cstddef>
#include <iterator>

#include <cpuid.h>

#if defined(__AVX__)
#error "variants.cpp must be compiled for the x86-64 baseline"
#endif

namespace halvo {
namespace {

constexpr uint32_t bit(int n) {
  return uint32_t{1} << n;
}

// CPUID 1 ECX.
constexpr uint32_t sse3 = bit(0), ssse3 = bit(9), fma = bit(12), cmpxchg16b = bit(13),
                   sse41 = bit(19), sse42 = bit(20), movbe = bit(22), popcnt = bit(23),
                   xsave = bit(26), osxsave = bit(27), avx = bit(28), f16c = bit(29);
// CPUID 7.0 EBX.
constexpr uint32_t bmi1 = bit(3), avx2 = bit(5), bmi2 = bit(8), avx512f = bit(16),
                   avx512dq = bit(17), avx512cd = bit(28), avx512bw = bit(30), avx512vl = bit(31);
// CPUID 0x80000001 ECX.
constexpr uint32_t lahf_sahf = bit(0), lzcnt = bit(5);
// XCR0: SSE, AVX, opmask, upper halves of ZMM0-15, ZMM16-31.
constexpr uint64_t xcr0_avx = 0x6, xcr0_avx512 = 0xe6;

constexpr bool all(uint32_t word, uint32_t bits) {
  return (word & bits) == bits;
}

// What -mavx2 lets the compiler use, beside AVX2 itself.
constexpr uint32_t avx2_leaf1 = sse3 | ssse3 | sse41 | sse42 | popcnt | xsave | osxsave | avx;
// x86-64-v2 and v3, which x86-64-v4 includes.
constexpr uint32_t v4_leaf1 = avx2_leaf1 | fma | cmpxchg16b | movbe | f16c;
constexpr uint32_t v4_leaf7 =
    bmi1 | avx2 | bmi2 | avx512f | avx512dq | avx512cd | avx512bw | avx512vl;
constexpr uint32_t v4_ext1 = lahf_sahf | lzcnt;

constexpr kernel_variant table[] = {
    {variant::baseline, "baseline", matvec_sse2, batch_matvec_sse2},
    {variant::avx2, "avx2", matvec_avx2, batch_matvec_avx2},
    {variant::x86_64_v4, "x86-64-v4", matvec_avx512, batch_matvec_avx512},
};

constexpr size_t index(variant v) {
  return static_cast<size_t>(v);
}

static_assert([] {
  for (size_t i = 0; i < std::size(table); i++)
    if (index(table[i].id) != i) return false;
  return true;
}());

constinit kernel_variant bound = table[index(variant::baseline)];

__attribute__((constructor)) void bind_kernels() {
  bound = table[index(select_variant(read_cpu_words()))];
}

}  // namespace

cpu_words read_cpu_words() {
  cpu_words words{};
  unsigned a, b, c, d;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) words.leaf1_ecx = c;
  if (max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) words.leaf7_ebx = b;
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) words.ext1_ecx = c;
  if (words.leaf1_ecx & osxsave) {
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    words.xcr0 = uint64_t{hi} << 32 | lo;
  }
  return words;
}

variant select_variant(const cpu_words &words) {
  const bool os_avx = (words.leaf1_ecx & osxsave) && (words.xcr0 & xcr0_avx) == xcr0_avx;
  const bool os_avx512 = os_avx && (words.xcr0 & xcr0_avx512) == xcr0_avx512;
  if (os_avx512 && all(words.leaf1_ecx, v4_leaf1) && all(words.leaf7_ebx, v4_leaf7) &&
      all(words.ext1_ecx, v4_ext1))
    return variant::x86_64_v4;
  if (os_avx && all(words.leaf1_ecx, avx2_leaf1) && all(words.leaf7_ebx, avx2))
    return variant::avx2;
  return variant::baseline;
}

std::span<const kernel_variant> variants() {
  return table;
}

const kernel_variant &variant_of(variant v) {
  return table[index(v)];
}

const kernel_variant &bound_variant() {
  return bound;
}

const char *variant_name() {
  return bound.name;
}

// From the processor rather than the binding, so that static initialisers
// elsewhere, which may run before it, get the same answer.
std::span<const kernel_variant> host_variants() {
  return std::span(table).first(index(select_variant(read_cpu_words())) + 1);
}

void matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  bound.matvec(w, x, y, rows, cols);
}

void batch_matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols,
                  int32_t count) {
  bound.batch_matvec(w, x, y, rows, cols, count);
}

}  // namespace halvo
