/*
 * Checks model dimensions and computes the sizes that follow from them; the size functions do not
 * check signs, so dimension_problem must have accepted the values first.
 */
#include "dimensions.h"

#include <cstdint>

#include "model/model_format.h"

namespace halvo_tool {

std::optional<std::string> dimension_problem(const dimensions &d) {
  const struct {
    const char *name;
    int64_t value;
  } fields[] = {{"layers", d.layers}, {"dim", d.dim}, {"hidden", d.hidden}};
  for (const auto &f : fields) {
    if (f.value <= 0 || f.value > INT32_MAX)
      return std::string(f.name) + " is " + std::to_string(f.value) +
             ", must be from 1 to 2147483647";
  }
  if (d.dim % 64 != 0) return "dim is " + std::to_string(d.dim) + ", must be a multiple of 64";
  return std::nullopt;
}

std::optional<uint64_t> model_file_size(const dimensions &d) {
  uint64_t size = 6;
  // Overflow is checked at each factor. 4 layers, dim 256 and hidden 1024 give 6291456, and
  // 6291480 with the header.
  for (int64_t f : {d.layers, d.dim, d.hidden})
    if (__builtin_mul_overflow(size, static_cast<uint64_t>(f), &size)) return std::nullopt;
  if (__builtin_add_overflow(size, uint64_t{halvo::kHeaderSize}, &size)) return std::nullopt;
  return size;
}

uint64_t weight_bytes_per_digest(const dimensions &d) {
  // Dereferences the optional, so the size must fit in 64 bits.
  return *model_file_size(d) - halvo::kHeaderSize;
}

uint64_t multiply_adds_per_digest(const dimensions &d) {
  return weight_bytes_per_digest(d) / 2;
}

}  // namespace halvo_tool
