// The variant table and the batched kernels' table, every CPUID and XGETBV
// read, and the binding of both kernels, matvec and batch_matvec, each by its
// decision over the same features. The binding is a copy
// of a table entry, plain function pointers, set by a load-time constructor
// rather than GNU indirect functions: an ifunc resolver may run before the
// library's own relocations are applied and crashes under some sanitizers,
// while a copy that starts as the baseline entry is correct even if
// something calls a kernel before the constructor has run.
#include "kernels/variants.h"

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
// CPUID 7.0 ECX and 7.1 EAX.
constexpr uint32_t avx512_vnni = bit(11), avx_vnni = bit(4);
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

// The variants' own batched kernels first, as in their table.
constexpr batch_kernel_entry batch_table[] = {
#define HALVO_BATCH_ENTRY(id, name, isa) \
  { id, name, batch_matvec_##isa, batch_gate_##isa, batch_signs_##isa, batch_positives_##isa }
    HALVO_BATCH_ENTRY(batch_kernel::baseline, "baseline", sse2),
    HALVO_BATCH_ENTRY(batch_kernel::avx2, "avx2", avx2),
    HALVO_BATCH_ENTRY(batch_kernel::x86_64_v4, "x86-64-v4", avx512),
    HALVO_BATCH_ENTRY(batch_kernel::avx_vnni, "avx-vnni", avx_vnni),
    HALVO_BATCH_ENTRY(batch_kernel::avx512_vnni, "avx512-vnni", avx512_vnni),
#undef HALVO_BATCH_ENTRY
};

constexpr size_t index(batch_kernel k) {
  return static_cast<size_t>(k);
}

static_assert([] {
  for (size_t i = 0; i < std::size(batch_table); i++)
    if (index(batch_table[i].id) != i) return false;
  for (size_t i = 0; i < std::size(table); i++)
    if (batch_table[i].kernel != table[i].batch_matvec) return false;
  return true;
}());

constexpr batch_kernel own_batch_kernel(variant v) {
  return static_cast<batch_kernel>(index(v));
}

constinit kernel_variant bound = table[index(variant::baseline)];
constinit batch_kernel_entry bound_batch = batch_table[index(batch_kernel::baseline)];

__attribute__((constructor)) void bind_kernels() {
  const cpu_words words = read_cpu_words();
  bound = table[index(select_variant(words))];
  bound_batch = batch_table[index(select_batch_kernel(words))];
}

}  // namespace

cpu_words read_cpu_words() {
  cpu_words words{};
  unsigned a, b, c, d;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) words.leaf1_ecx = c;
  if (max_leaf >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    words.leaf7_ebx = b;
    words.leaf7_ecx = c;
    // EAX: the last sub-leaf.
    if (a >= 1 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) words.leaf7_1_eax = a;
  }
  if (__get_cpuid(0x80000001, &a, &b, &c, &d)) words.ext1_ecx = c;
  if (words.leaf1_ecx & osxsave) {
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    words.xcr0 = uint64_t{hi} << 32 | lo;
  }
  return words;
}

cpu_features features_of(const cpu_words &words) {
  const bool os_avx = (words.leaf1_ecx & osxsave) && (words.xcr0 & xcr0_avx) == xcr0_avx;
  const bool os_avx512 = os_avx && (words.xcr0 & xcr0_avx512) == xcr0_avx512;
  cpu_features f{};
  f.x86_64_v4 = os_avx512 && all(words.leaf1_ecx, v4_leaf1) && all(words.leaf7_ebx, v4_leaf7) &&
                all(words.ext1_ecx, v4_ext1);
  f.avx2 = os_avx && all(words.leaf1_ecx, avx2_leaf1) && all(words.leaf7_ebx, avx2);
  f.avx_vnni = f.avx2 && (words.leaf7_1_eax & avx_vnni);
  f.avx512_vnni = f.x86_64_v4 && (words.leaf7_ecx & avx512_vnni);
  return f;
}

variant select_variant(const cpu_words &words) {
  const cpu_features f = features_of(words);
  if (f.x86_64_v4) return variant::x86_64_v4;
  if (f.avx2) return variant::avx2;
  return variant::baseline;
}

// The fastest batched kernel the processor runs, by each kernel's
// multiply-adds a second on the medium model (docs/performance.md): AVX-512
// with vpdpwssd first, then x86-64-v4's vpmaddwd at 512 bits, which beats
// the 256-bit AVX-VNNI form at twice its width; AVX-VNNI's vpdpwssd beats
// AVX2's vpmaddwd and vpaddd at the same width.
batch_kernel select_batch_kernel(const cpu_words &words) {
  const cpu_features f = features_of(words);
  if (f.avx512_vnni) return batch_kernel::avx512_vnni;
  if (f.x86_64_v4) return batch_kernel::x86_64_v4;
  if (f.avx_vnni) return batch_kernel::avx_vnni;
  return own_batch_kernel(select_variant(words));
}

bool runs_batch_kernel(const cpu_words &words, batch_kernel k) {
  const cpu_features f = features_of(words);
  switch (k) {
    case batch_kernel::baseline:
      return true;
    case batch_kernel::avx2:
      return f.avx2;
    case batch_kernel::x86_64_v4:
      return f.x86_64_v4;
    case batch_kernel::avx_vnni:
      return f.avx_vnni;
    case batch_kernel::avx512_vnni:
      return f.avx512_vnni;
  }
  return false;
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

std::span<const batch_kernel_entry> batch_kernels() {
  return batch_table;
}

const batch_kernel_entry &batch_kernel_of(batch_kernel k) {
  return batch_table[index(k)];
}

const batch_kernel_entry &bound_batch_kernel() {
  return bound_batch;
}

// From the processor rather than the binding, so that static initialisers
// elsewhere, which may run before it, get the same answer.
std::span<const kernel_variant> host_variants() {
  return std::span(table).first(index(select_variant(read_cpu_words())) + 1);
}

void matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  bound.matvec(w, x, y, rows, cols);
}

void batch_matvec(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows, int32_t cols,
                  int32_t width) {
  bound_batch.kernel(w, x, y, rows, cols, width);
}

}  // namespace halvo
