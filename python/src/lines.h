// The --batch line format of the halvo program, for halvo.distributed: the
// tool's own parser, so that a line means the same to both.
#ifndef HALVO_PY_LINES_H
#define HALVO_PY_LINES_H

#include <pybind11/pybind11.h>

namespace halvo_py {

// Adds _line_limit, _parse_line and _parse_hex32 to the module.
void add_line_format(pybind11::module_ &m);

}  // namespace halvo_py

#endif
