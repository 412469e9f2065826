// An open model for the length of a command, closed on every way out.
#ifndef HALVO_TOOLS_OPEN_MODEL_H
#define HALVO_TOOLS_OPEN_MODEL_H

#include <string>

#include "dimensions.h"
#include "halvo.h"

namespace halvo_tool {

class open_model {
 public:
  // Throws failure naming the cause when the library refuses the file.
  explicit open_model(const std::string &path);
  ~open_model() { halvo_close(&model_); }
  open_model(const open_model &) = delete;
  open_model &operator=(const open_model &) = delete;

  const halvo_model &get() const { return model_; }
  dimensions dims() const { return {model_.layers, model_.dim, model_.hidden}; }

 private:
  halvo_model model_;
};

}  // namespace halvo_tool

#endif
