// The kernel variants: the one table of them, the processor's feature
// words, the pure decision over those words, and the variant bound while the
// library loads.
#ifndef HALVO_EVAL_VARIANTS_H
#define HALVO_EVAL_VARIANTS_H

#include <cstdint>
#include <span>

#include "eval/kernels.h"

namespace halvo {

// In the order of the instruction-set levels, each holding the ones before.
enum class variant { baseline, avx2, x86_64_v4 };

// A variant's name and its two kernels.
struct kernel_variant {
  variant id;
  const char *name;
  matvec_fn matvec;
  batch_matvec_fn batch_matvec;
};

// Every variant, in the order of the enumeration.
std::span<const kernel_variant> variants();
const kernel_variant &variant_of(variant v);

// The variant whose kernels matvec and batch_matvec run in this process,
// and its name.
const kernel_variant &bound_variant();
const char *variant_name();

// The variants this processor runs: the one it binds and those before it.
std::span<const kernel_variant> host_variants();

// The raw words the decision reads. Words of a leaf the processor lacks, and
// xcr0 when OSXSAVE is clear, are zero.
struct cpu_words {
  uint32_t leaf1_ecx;  // CPUID 1
  uint32_t leaf7_ebx;  // CPUID 7, sub-leaf 0
  uint32_t ext1_ecx;   // CPUID 0x80000001
  uint64_t xcr0;       // XGETBV 0
};

cpu_words read_cpu_words();
variant select_variant(const cpu_words &words);

}  // namespace halvo

#endif
