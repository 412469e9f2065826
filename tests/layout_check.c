/* The public record's layout, checked by a C compiler in C99 mode: a wrong
 * offset makes an array of negative size and fails the build. */
#include <stddef.h>

#include "halvo.h"

#define HALVO_CHECK(name, cond) typedef char halvo_check_##name[(cond) ? 1 : -1]

HALVO_CHECK(layers, offsetof(halvo_model, layers) == 0);
HALVO_CHECK(dim, offsetof(halvo_model, dim) == 4);
HALVO_CHECK(hidden, offsetof(halvo_model, hidden) == 8);
HALVO_CHECK(weights, offsetof(halvo_model, weights) == 16);
HALVO_CHECK(size, offsetof(halvo_model, size) == 24);
HALVO_CHECK(fingerprint, offsetof(halvo_model, fingerprint) == 32);
HALVO_CHECK(base, offsetof(halvo_model, base) == 40);
HALVO_CHECK(total, sizeof(halvo_model) == 48);

int halvo_layout_checked(void) {
  return 1;
}
