/*
 * Turns a failing halvo_open into an exception; the destructor, and with it halvo_close, then
 * never runs.
 */
#include "open_model.h"

#include "diagnose.h"
#include "errors.h"

namespace halvo_tool {

open_model::open_model(const std::string &path) {
  const int status = halvo_open(path.c_str(), &model_);
  if (status != HALVO_OK) throw failure(open_failure_cause(path, status));
}

}  // namespace halvo_tool
