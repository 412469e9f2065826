// The two ways a run fails, shared by every front end, with the exit
// statuses the command line gives them.
#ifndef HALVO_SERVICES_ERRORS_H
#define HALVO_SERVICES_ERRORS_H

#include <stdexcept>
#include <string>

namespace halvo_services {

// Exit status 0 on success, 1 on a failure (a file that cannot be used, a
// digest that does not verify, a search that finds nothing), 2 on a usage
// error (bad arguments).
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

// "what: strerror(err)", for failed system calls.
std::string system_message(const std::string &what, int err);

}  // namespace halvo_services

#endif
