/*
 * Opens a model file, keeps its mapping watched for lost pages and decides when the mapping may
 * go. One atomic, state_, holds both the closed flag and the reader count, so close() and a
 * departing reader each learn from a single operation whether the release falls to them.
 */
#include "shared_model.h"

#include <mutex>
#include <string>

#include "errors.h"
#include "model_io.h"

namespace halvo_node {
namespace {

const char *status_code(int status) {
  switch (status) {
    case HALVO_ERR_OPEN:
      return "HALVO_ERR_OPEN";
    case HALVO_ERR_SIZE:
      return "HALVO_ERR_SIZE";
    case HALVO_ERR_MAP:
      return "HALVO_ERR_MAP";
    case HALVO_ERR_FORMAT:
      return "HALVO_ERR_FORMAT";
    default:
      return "HALVO_ERR_UNKNOWN";
  }
}

std::string cut_message(const std::string &path) {
  return "the model changed while in use: " + path + " was cut short while it was read";
}

// The tool's explanation looks at the file again; should it open now, the
// file changed between the two looks. open_model sets the tool's process-
// wide watch, so two threads must not explain at once.
std::string refusal_message(const std::string &path, int status) {
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  try {
    const halvo_services::open_model again(path);
  } catch (const halvo_services::failure &e) {
    return e.what();
  }
  return path + " was refused (status " + std::to_string(status) +
         "), yet it opens now; was it changed meanwhile?";
}

}  // namespace

shared_model::shared_model(std::string path) : path_(std::move(path)) {
  bool cut = false;
  const int status = open_watched(path_.c_str(), &model_, &cut);
  if (cut) {
    halvo_close(&model_);
    throw halvo_error("HALVO_ERR_CHANGED", cut_message(path_), path_);
  }
  if (status != HALVO_OK)
    throw halvo_error(status_code(status), refusal_message(path_, status), path_, status);
  try {
    watch_ = std::make_unique<mapping_watch>(model_.base, model_.size, &cut_);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the mapping is closed by hand, as when
    // the watch table is full.
    halvo_close(&model_);
    throw;
  }
  // This copy outlives the mapping, so its pointers are cleared rather than left dangling.
  fields_ = model_;
  fields_.weights = nullptr;
  fields_.base = nullptr;
}

shared_model::~shared_model() {
  release_mapping();
}

void shared_model::release_mapping() {
  // The destructor comes here again after a close(); only the first call releases.
  if (released_.exchange(true)) return;
  // The watch goes first: once unmapped, the addresses may be reused, and a fault there would mark
  // this model.
  watch_.reset();
  halvo_close(&model_);
}

void shared_model::close() {
  // With two readers state_ goes from 4 to 5, and the last to leave finds 3 and releases.
  if (state_.fetch_or(kClosed) == 0) release_mapping();
}

void shared_model::throw_cut() const {
  throw halvo_error("HALVO_ERR_CHANGED", cut_message(path_), path_);
}

shared_model::reader::reader(std::shared_ptr<shared_model> owner) : owner_(std::move(owner)) {
  // Counted before the flag is looked at, so a later close() leaves the mapping to this reader.
  const uint64_t before = owner_->state_.fetch_add(kReader);
  if (before & kClosed) {
    // The refused reader may be the last one out, if the others left after it was counted.
    if (owner_->state_.fetch_sub(kReader) == kClosed + kReader) owner_->release_mapping();
    throw halvo_error("HALVO_ERR_CLOSED", "the model is closed: " + owner_->path_, owner_->path_);
  }
  if (cut()) {
    if (owner_->state_.fetch_sub(kReader) == kClosed + kReader) owner_->release_mapping();
    owner_->throw_cut();
  }
}

shared_model::reader::~reader() {
  if (owner_->state_.fetch_sub(kReader) == kClosed + kReader) owner_->release_mapping();
}

void shared_model::reader::check() const {
  if (cut()) owner_->throw_cut();
}

}  // namespace halvo_node
