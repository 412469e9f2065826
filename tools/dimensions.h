// The rules a model's header must satisfy, in a form that says which one
// fails. gen uses them to refuse what the library would refuse, and the
// diagnosis of a refused file uses them to name the broken rule.
#ifndef HALVO_TOOLS_DIMENSIONS_H
#define HALVO_TOOLS_DIMENSIONS_H

#include <cstdint>
#include <optional>
#include <string>

namespace halvo_tool {

struct dimensions {
  int64_t layers;
  int64_t dim;
  int64_t hidden;
};

// Why a model of these dimensions cannot exist, or nothing: each value
// positive and a signed 32-bit integer, dim a multiple of 64.
std::optional<std::string> dimension_problem(const dimensions &d);

// 24 + 6*L*N*M, or nothing when it does not fit in 64 bits. Assumes the
// dimensions passed dimension_problem.
std::optional<uint64_t> model_file_size(const dimensions &d);

// 6*L*N*M and 3*L*N*M: what one digest reads and multiplies.
uint64_t weight_bytes_per_digest(const dimensions &d);
uint64_t multiply_adds_per_digest(const dimensions &d);

}  // namespace halvo_tool

#endif
