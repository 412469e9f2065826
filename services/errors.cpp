#include "errors.h"

#include <cstring>

namespace halvo_services {

std::string system_message(const std::string &what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace halvo_services
