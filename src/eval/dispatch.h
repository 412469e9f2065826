// The choice of kernel variant: the processor's feature words, the pure
// decision over them, and the variant bound while the library loads.
#ifndef HALVO_EVAL_DISPATCH_H
#define HALVO_EVAL_DISPATCH_H

#include <cstdint>

#include "eval/batch_matvec.h"
#include "eval/matvec.h"

namespace halvo {

enum class variant { baseline, avx2, x86_64_v4 };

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

matvec_fn variant_matvec(variant v);
batch_matvec_fn variant_batch_matvec(variant v);
const char *variant_name(variant v);

// The variant that matvec and batch_matvec run in this process, and its
// name.
variant bound_variant();
const char *variant_name();

}  // namespace halvo

#endif
