#include "shared_model.h"

#include "internal.h"

namespace halvo_py {

shared_model::shared_model(const std::string &path) {
  const int status = halvo_open(path.c_str(), &model_);
  if (status != HALVO_OK) throw open_error(open_failure_message(path, status), status);
  fields_ = model_;
  fields_.weights = nullptr;
  fields_.base = nullptr;
}

shared_model::~shared_model() {
  halvo_close(&model_);
}

shared_model::reader::reader(shared_model &owner) : owner_(owner) {
  std::lock_guard lock(owner_.mutex_);
  if (owner_.closed_) throw closed_error();
  owner_.readers_++;
}

shared_model::reader::~reader() {
  std::lock_guard lock(owner_.mutex_);
  if (--owner_.readers_ == 0 && owner_.closed_) halvo_close(&owner_.model_);
}

void shared_model::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (readers_ == 0) halvo_close(&model_);
}

bool shared_model::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace halvo_py
