#include "bound_kernels.h"

#include "kernels/variants.h"

namespace halvo_services {

const char *row_variant() {
  return halvo::variant_name();
}

const char *batch_variant() {
  return halvo::bound_set().name;
}

}  // namespace halvo_services
