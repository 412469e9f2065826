/*
 * Opens a model file, keeps its mapping alive while readers use it and releases it once. The
 * constructor checks the path, opens the file under one watch and then places a lasting one that
 * reports to cut_. close() with readers still running only marks the model closed, and the
 * destructor of the last reader then releases the mapping. The closed mark, the reader count and
 * the release change under one mutex.
 */
#include "shared_model.h"

#include <sys/stat.h>

#include "model_io.h"

namespace halvo_services {

std::string refusal_explanation(const std::string &path, int status) {
  try {
    const open_model again(path, huge_pages::leave);
  } catch (const failure &e) {
    return e.what();
  }
  return path + " was refused (status " + std::to_string(status) +
         "), yet it opens now; was it changed meanwhile?";
}

shared_model::shared_model(std::string path, huge_pages pages) : path_(std::move(path)), model_() {
  // What is no regular file is refused as the tool refuses it, before the
  // library maps it.
  struct stat st;
  if (stat(path_.c_str(), &st) == 0)
    if (const char *kind = non_regular_kind(st.st_mode))
      throw model_refused(not_regular(path_, kind), path_, HALVO_ERR_OPEN);
  bool cut_while_opening = false;
  const int status = open_watched(path_, &model_, &cut_while_opening);
  if (cut_while_opening) throw model_cut(path_, true);
  if (status != HALVO_OK) throw model_refused(refusal_explanation(path_, status), path_, status);
  try {
    watch_.emplace(model_.base, model_.size, path_, &cut_);
  } catch (const too_many_models &e) {
    // A constructor that throws gets no destructor call, so the mapping is closed by hand on both
    // paths.
    halvo_close(&model_);
    throw model_limit(path_, e.what());
  } catch (...) {
    halvo_close(&model_);
    throw;
  }
  if (pages == huge_pages::collapse) collapse_to_huge_pages(model_);
  // This copy outlives the mapping, so the pointers that would dangle after the release are
  // cleared.
  fields_ = model_;
  fields_.weights = nullptr;
  fields_.base = nullptr;
}

shared_model::~shared_model() {
  const std::lock_guard lock(mutex_);
  release_mapping();
}

void shared_model::release_mapping() {
  if (released_) return;
  released_ = true;
  watch_.reset();
  halvo_close(&model_);
}

void shared_model::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  if (readers_ == 0) release_mapping();
}

bool shared_model::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

shared_model::reader::reader(std::shared_ptr<shared_model> owner) : owner_(std::move(owner)) {
  keep_handler();
  const std::lock_guard lock(owner_->mutex_);
  // Tested and counted under one lock, so that close() cannot release the mapping between the two.
  if (owner_->closed_) throw model_closed(owner_->path_);
  if (cut()) throw model_cut(owner_->path_, false);
  owner_->readers_++;
}

shared_model::reader::~reader() {
  const std::lock_guard lock(owner_->mutex_);
  if (--owner_->readers_ == 0 && owner_->closed_) owner_->release_mapping();
}

void shared_model::reader::check() const {
  if (cut()) throw model_cut(owner_->path_, false);
}

}  // namespace halvo_services
