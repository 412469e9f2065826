// The table of kernel sets, every CPUID and XGETBV read, and the binding of
// the chosen set, whose kernels matvec and batch_matvec run. The binding is
// a copy of a table entry, plain function pointers, set by a load-time
// constructor rather than GNU indirect functions: an ifunc resolver may run
// before the library's own relocations are applied and crashes under some
// sanitizers, while a copy that starts as the baseline entry is correct even
// if something calls a kernel before the constructor has run.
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

constexpr cpu_words avx2_needs{avx2_leaf1, avx2, 0, 0, 0, xcr0_avx};
constexpr cpu_words v4_needs{v4_leaf1, v4_leaf7, 0, 0, v4_ext1, xcr0_avx512};

constexpr cpu_words plus(cpu_words w, uint32_t leaf7_ecx, uint32_t leaf7_1_eax) {
  w.leaf7_ecx |= leaf7_ecx;
  w.leaf7_1_eax |= leaf7_1_eax;
  return w;
}

// A level's entry: its own batched kernel, and the row kernel of its row
// variant, Row.
template <class Level, class Row = Level>
constexpr kernel_set set_of(const char *name, cpu_words needs) {
  return {Level::id, name, Row::id, level_kernels<Row>::matvec, level_kernels<Level>::batched,
          needs};
}

constexpr kernel_set table[] = {
    set_of<levels::baseline>("baseline", {}),
    set_of<levels::avx2>("avx2", avx2_needs),
    set_of<levels::avx_vnni, levels::avx2>("avx-vnni", plus(avx2_needs, 0, avx_vnni)),
    set_of<levels::x86_64_v4>("x86-64-v4", v4_needs),
    set_of<levels::avx512_vnni, levels::x86_64_v4>("avx512-vnni", plus(v4_needs, avx512_vnni, 0)),
};

constexpr size_t index(level l) {
  return static_cast<size_t>(l);
}

constexpr bool covers(const cpu_words &a, const cpu_words &b) {
  return all(a.leaf1_ecx, b.leaf1_ecx) && all(a.leaf7_ebx, b.leaf7_ebx) &&
         all(a.leaf7_ecx, b.leaf7_ecx) && all(a.leaf7_1_eax, b.leaf7_1_eax) &&
         all(a.ext1_ecx, b.ext1_ecx) && (a.xcr0 & b.xcr0) == b.xcr0;
}

// A set runs its row variant's row kernel, and its check holds that
// variant's, so that a processor passing it runs both kernels.
static_assert([] {
  for (size_t i = 0; i < std::size(table); i++) {
    const kernel_set &row = table[index(table[i].row)];
    if (index(table[i].id) != i || row.row != row.id || row.matvec != table[i].matvec ||
        !covers(table[i].needs, row.needs))
      return false;
  }
  return true;
}());

cpuid_registers cpuid(uint32_t leaf, uint32_t subleaf) {
  cpuid_registers r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

uint64_t xcr0() {
  uint32_t lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return uint64_t{hi} << 32 | lo;
}

constinit kernel_set bound = table[index(level::baseline)];

__attribute__((constructor)) void bind_kernels() {
  bound = table[index(select_level(read_cpu_words()))];
}

}  // namespace

const cpu_source &this_processor() {
  static constexpr cpu_source processor{cpuid, xcr0};
  return processor;
}

cpu_words read_cpu_words(const cpu_source &processor) {
  cpu_words words{};
  const uint32_t max_leaf = processor.cpuid(0, 0).eax;
  if (max_leaf >= 1) words.leaf1_ecx = processor.cpuid(1, 0).ecx;
  if (max_leaf >= 7) {
    const cpuid_registers leaf7 = processor.cpuid(7, 0);
    words.leaf7_ebx = leaf7.ebx;
    words.leaf7_ecx = leaf7.ecx;
    // EAX: the last sub-leaf.
    if (leaf7.eax >= 1) words.leaf7_1_eax = processor.cpuid(7, 1).eax;
  }
  if (processor.cpuid(0x80000000, 0).eax >= 0x80000001)
    words.ext1_ecx = processor.cpuid(0x80000001, 0).ecx;
  if (words.leaf1_ecx & osxsave) words.xcr0 = processor.xcr0();
  return words;
}

cpu_words read_cpu_words() {
  return read_cpu_words(this_processor());
}

bool passes(const cpu_words &words, level l) {
  return covers(words, table[index(l)].needs);
}

level select_level(const cpu_words &words) {
  for (size_t i = std::size(table); i-- > 1;)
    if (covers(words, table[i].needs)) return table[i].id;
  return level::baseline;
}

cpu_features features_of(const cpu_words &words) {
  return {passes(words, level::avx2), passes(words, level::x86_64_v4),
          passes(words, level::avx_vnni), passes(words, level::avx512_vnni)};
}

std::span<const kernel_set> kernel_sets() {
  return table;
}

const kernel_set &kernel_set_of(level l) {
  return table[index(l)];
}

const kernel_set &bound_set() {
  return bound;
}

const kernel_set &bound_variant() {
  return table[index(bound.row)];
}

const char *variant_name() {
  return bound_variant().name;
}

const batch_kernel_entry &bound_batch_kernel() {
  return bound.batched;
}

void matvec(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols) {
  bound.matvec(w, x, y, rows, cols);
}

void batch_matvec(const int16_t *w, const int32_t *x, int32_t *y, int32_t rows, int32_t cols,
                  int32_t width) {
  bound.batched.kernel(w, x, y, rows, cols, width);
}

}  // namespace halvo
