#include "shared_model.h"

#include <cstdint>

#include "internal.h"
#include "mapping_guard.h"

namespace halvo_py {

using halvo_services::guard_mappings;
using halvo_services::guarded_read;

shared_model::shared_model(const std::string &path) : path_(path) {
  guard_mappings();
  // The open reads the whole file for its fingerprint, at an address not
  // known before it returns: any fault of this thread meanwhile is the
  // file's. The mapping of a file cut short then is left behind.
  int status = HALVO_ERR_SIZE;
  if (!guarded_read(nullptr, SIZE_MAX, [&] { status = halvo_open(path.c_str(), &model_); }))
    throw open_error(
        "the model changed while in use: " + path + " was cut short while it was opened",
        HALVO_ERR_SIZE);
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
  if (owner_.cut_) throw model_cut(owner_.path_);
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

void shared_model::mark_cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
}

bool shared_model::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace halvo_py
