// The two ways a command fails, each with its exit status: a usage error
// (bad arguments, status 2) and a failure (a file that cannot be used, a
// digest that does not verify, status 1). The message names the cause.
#ifndef HALVO_TOOLS_ERRORS_H
#define HALVO_TOOLS_ERRORS_H

#include <stdexcept>
#include <string>

namespace halvo_tool {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "what: strerror(errno)", for failed system calls.
std::string system_message(const std::string &what, int err);

}  // namespace halvo_tool

#endif
