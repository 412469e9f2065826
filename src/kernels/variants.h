// The kernel sets, one per processor level: the one table of them, the
// processor's feature words, the pure choice over those words, and what is
// bound while the library loads: the chosen level's batched kernel, and the
// row kernel of its row variant, which matvec runs.
#ifndef HALVO_KERNELS_VARIANTS_H
#define HALVO_KERNELS_VARIANTS_H

#include <cstdint>
#include <span>
#include <vector>

#include "kernels/kernels.h"

namespace halvo {

// The raw words the choice reads. Words of a leaf the processor lacks, and
// xcr0 when OSXSAVE is clear, are zero.
struct cpu_words {
  uint32_t leaf1_ecx;    // CPUID 1
  uint32_t leaf7_ebx;    // CPUID 7, sub-leaf 0
  uint32_t leaf7_ecx;    // CPUID 7, sub-leaf 0
  uint32_t leaf7_1_eax;  // CPUID 7, sub-leaf 1
  uint32_t ext1_ecx;     // CPUID 0x80000001
  uint64_t xcr0;         // XGETBV 0
};

// The registers CPUID leaves for a leaf and sub-leaf.
struct cpuid_registers {
  uint32_t eax, ebx, ecx, edx;
};

// A processor as the words are read from it: CPUID, and XGETBV of XCR0.
struct cpu_source {
  cpuid_registers (*cpuid)(uint32_t leaf, uint32_t subleaf);
  uint64_t (*xcr0)();
};

// The instructions themselves, on this processor.
const cpu_source &this_processor();

// The words from a processor: a leaf or sub-leaf only where it reports it,
// XCR0 only where OSXSAVE is set.
cpu_words read_cpu_words(const cpu_source &processor);
// This processor's.
cpu_words read_cpu_words();

// A level's kernels. The VNNI levels have no row kernel of their own: they
// run that of the level they extend, their row variant, so the library has
// three row variants, baseline, avx2 and x86-64-v4.
struct kernel_set {
  level id;
  const char *name;
  level row;
  matvec_fn matvec;
  batch_kernel_entry batched;
  // Every bit a processor must report in each word, the register state the
  // operating system enables included, for the set's instruction sets.
  cpu_words needs;
};

// Every level, in the order of the enumeration.
std::span<const kernel_set> kernel_sets();
const kernel_set &kernel_set_of(level l);

// Whether the processor passes the level's check.
bool passes(const cpu_words &words, level l);
// The level this processor runs: its batched kernel, and its row variant.
level select_level(const cpu_words &words);

// The checks of the levels above the baseline, each passed or not.
struct cpu_features {
  bool avx2, x86_64_v4, avx_vnni, avx512_vnni;
};
cpu_features features_of(const cpu_words &words);

// The level bound in this process, the set of its row variant, and the
// names and kernels of both.
const kernel_set &bound_set();
const kernel_set &bound_variant();
const char *variant_name();
const batch_kernel_entry &bound_batch_kernel();

// The row variants this processor runs, in the table's order; for the tests
// and benchmarks that run each.
inline std::vector<kernel_set> host_variants() {
  const cpu_words words = read_cpu_words();
  std::vector<kernel_set> host;
  for (const kernel_set &s : kernel_sets())
    if (s.row == s.id && passes(words, s.id)) host.push_back(s);
  return host;
}

}  // namespace halvo

#endif
