// Why a model file was refused, in words: halvo_open reports only a status,
// so the tool looks at the file itself to name the rule that failed.
#ifndef HALVO_TOOLS_DIAGNOSE_H
#define HALVO_TOOLS_DIAGNOSE_H

#include <string>

namespace halvo_tool {

// The cause of halvo_open's `status` for `path`, as a sentence that starts
// with the path.
std::string open_failure_cause(const std::string &path, int status);

}  // namespace halvo_tool

#endif
