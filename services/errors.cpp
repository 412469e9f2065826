/*
 * Appends the system's text for an errno value to a description.
 */
#include "errors.h"

#include <cstring>

namespace halvo_tool {

std::string system_message(const std::string &what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace halvo_tool
