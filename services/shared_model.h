// An open model shared by the calls of a binding that use it, on any of
// its threads. Each evaluation holds a reader for as long as it runs;
// close() refuses new readers at once and the mapping is released when the
// last reader has gone, so closing never pulls the weights from under a
// running call. A file cut short under the model marks it cut (model
// watch): the call that read the lost part, and every later one, fails.
#ifndef HALVO_SERVICES_SHARED_MODEL_H
#define HALVO_SERVICES_SHARED_MODEL_H

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "errors.h"
#include "halvo.h"
#include "huge_pages.h"
#include "model_watch.h"

namespace halvo_services {

// A failure of a shared model, with the path it was opened by.
class model_failure : public failure {
 public:
  model_failure(const std::string &message, std::string path)
      : failure(message), path_(std::move(path)) {}
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// halvo_open refused the file; the message explains why
// (refusal_explanation).
class model_refused : public model_failure {
 public:
  model_refused(const std::string &message, const std::string &path, int status)
      : model_failure(message, path), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The file was cut short while it was read: cut_short_message(path).
// `while_opening`: by halvo_open itself, the model never opened.
class model_cut : public model_failure {
 public:
  model_cut(const std::string &path, bool while_opening)
      : model_failure(cut_short_message(path), path), while_opening_(while_opening) {}
  bool while_opening() const { return while_opening_; }

 private:
  bool while_opening_;
};

// Not opened, as kMaxOpenModels are open already (model_watch.h).
class model_limit : public model_failure {
 public:
  model_limit(const std::string &path, const std::string &why)
      : model_failure(path + " is not opened: " + why + "; close one first", path) {}
};

// A reader was asked for after close().
class model_closed : public model_failure {
 public:
  explicit model_closed(const std::string &path) : model_failure("the model is closed", path) {}
};

// Why halvo_open refused `path` with `status`, as a sentence that starts
// with the path: the file is looked at again, and should it open now, it
// changed between the two looks. Safe on any number of threads at once.
std::string refusal_explanation(const std::string &path, int status);

class shared_model {
 public:
  // Opens `path`; throws model_refused (status HALVO_ERR_OPEN, without
  // opening it, for a path that names no regular file), model_cut or
  // model_limit. Once open, the mapping is collapsed into huge pages
  // unless `pages` is leave (huge_pages.h).
  explicit shared_model(std::string path, huge_pages pages = huge_pages::collapse);
  ~shared_model();
  shared_model(const shared_model &) = delete;
  shared_model &operator=(const shared_model &) = delete;

  class reader {
   public:
    // Throws model_closed or, for a model found cut, model_cut.
    explicit reader(std::shared_ptr<shared_model> owner);
    ~reader();
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    const halvo_model &model() const { return owner_->model_; }
    // Whether the file was cut short under the model at any time up to
    // now: whatever was computed since is then worthless. For the loops
    // that stop early.
    bool cut() const { return owner_->cut_.load(std::memory_order_relaxed); }
    // Throws model_cut when it was.
    void check() const;

   private:
    std::shared_ptr<shared_model> owner_;
  };

  void close();
  bool closed() const;

  // The fields as opened, which stay after close().
  const halvo_model &fields() const { return fields_; }
  const std::string &path() const { return path_; }

 private:
  void release_mapping();  // with mutex_ held

  std::string path_;
  halvo_model model_;
  halvo_model fields_;
  std::atomic<bool> cut_{false};  // set by the model watch
  std::optional<mapping_watch> watch_;
  mutable std::mutex mutex_;  // guards what follows
  int readers_ = 0;
  bool closed_ = false;
  bool released_ = false;
};

}  // namespace halvo_services

#endif
