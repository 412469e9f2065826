// Writing a generated model file: the header, then the weight stream in
// chunks, into a temporary file beside the target that is renamed into
// place only when complete.
#ifndef HALVO_TOOLS_GENERATE_H
#define HALVO_TOOLS_GENERATE_H

#include <cstdint>
#include <string>

#include "dimensions.h"

namespace halvo_tool {

struct generate_request {
  std::string out;
  dimensions dims;  // already accepted by dimension_problem and model_file_size
  uint64_t seed;
  bool force;          // replace an existing file
  bool show_progress;  // a progress line on stderr
};

// Throws failure when the model cannot be written; the temporary file is
// gone by then, and `out` is untouched. SIGINT, SIGTERM and SIGHUP are
// failures too.
void generate_model(const generate_request &req);

}  // namespace halvo_tool

#endif
