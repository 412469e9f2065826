// The kernel variants: the one table of them, the processor's feature
// words, the pure decisions over those words, and what is bound while the
// library loads: the variant, whose row kernel matvec runs, and the batched
// kernel, which is the variant's own or a vpdpwssd form beside it.
#ifndef HALVO_KERNELS_VARIANTS_H
#define HALVO_KERNELS_VARIANTS_H

#include <cstdint>
#include <span>

#include "kernels/kernels.h"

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

// The variant whose row kernel matvec runs in this process, and its name.
const kernel_variant &bound_variant();
const char *variant_name();

// The variants this processor runs: the one it binds and those before it.
std::span<const kernel_variant> host_variants();

// The raw words the decision reads. Words of a leaf the processor lacks, and
// xcr0 when OSXSAVE is clear, are zero.
struct cpu_words {
  uint32_t leaf1_ecx;    // CPUID 1
  uint32_t leaf7_ebx;    // CPUID 7, sub-leaf 0
  uint32_t leaf7_ecx;    // CPUID 7, sub-leaf 0
  uint32_t leaf7_1_eax;  // CPUID 7, sub-leaf 1
  uint32_t ext1_ecx;     // CPUID 0x80000001
  uint64_t xcr0;         // XGETBV 0
};

cpu_words read_cpu_words();

// What the kernels need, each counted only with the register state the
// operating system enables: the AVX2 and x86-64-v4 variants' instruction
// sets, and vpdpwssd in its two encodings beside them, AVX-VNNI (VEX, on
// top of the AVX2 variant's set) and AVX512_VNNI (on top of x86-64-v4's).
struct cpu_features {
  bool avx2, x86_64_v4, avx_vnni, avx512_vnni;
};
cpu_features features_of(const cpu_words &words);

variant select_variant(const cpu_words &words);

// The batched kernels: each variant's own, then the vpdpwssd forms, which
// have no row kernel and are never exported.
enum class batch_kernel { baseline, avx2, x86_64_v4, avx_vnni, avx512_vnni };

// A batched kernel and the evaluator's passes at its width, bound together.
struct batch_kernel_entry {
  batch_kernel id;
  const char *name;
  batch_matvec_fn kernel;
  batch_gate_fn gate;
  batch_signs_fn signs;
  batch_positives_fn positives;
};

// Every batched kernel, in the order of the enumeration.
std::span<const batch_kernel_entry> batch_kernels();
const batch_kernel_entry &batch_kernel_of(batch_kernel k);

// AVX512_VNNI where the processor has it, else the variant's own; AVX-VNNI
// only on a processor without AVX-512 (variants.cpp says why).
batch_kernel select_batch_kernel(const cpu_words &words);
// Whether this processor runs the kernel.
bool runs_batch_kernel(const cpu_words &words, batch_kernel k);

// The batched kernel batch_matvec runs in this process.
const batch_kernel_entry &bound_batch_kernel();

}  // namespace halvo

#endif
