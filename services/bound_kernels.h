// The kernels the library bound in this process, by name: for the reports
// of the front ends, which do not reach the library's internals.
#ifndef HALVO_SERVICES_BOUND_KERNELS_H
#define HALVO_SERVICES_BOUND_KERNELS_H

namespace halvo_services {

// The row kernel's variant: "x86-64-v4", "avx2" or "baseline".
const char *row_variant();
// The batched kernel's: one of those, or a VNNI one.
const char *batch_variant();

}  // namespace halvo_services

#endif
