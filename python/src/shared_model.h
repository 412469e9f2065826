// An open model shared by the Python threads that use it. Each evaluation
// holds a reader while it runs without the GIL; close() refuses new readers
// at once and releases the mapping when the last reader has gone, so a close
// on one thread never pulls the weights from under an evaluation on another.
// A model whose file was cut short under a read refuses new readers too.
#ifndef HALVO_PY_SHARED_MODEL_H
#define HALVO_PY_SHARED_MODEL_H

#include <mutex>
#include <stdexcept>
#include <string>

#include "halvo.h"

namespace halvo_py {

// halvo_open refused the file.
class open_error : public std::runtime_error {
 public:
  open_error(const std::string &message, int status)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// A read of the mapping faulted: the file was cut short while it was read.
// Thrown by the evaluating helpers (without the path) and by a reader of a
// model marked cut (with it).
class model_cut : public std::runtime_error {
 public:
  model_cut() : std::runtime_error("the model was cut short while it was read") {}
  explicit model_cut(const std::string &path)
      : std::runtime_error("the model changed while in use: " + path +
                           " was cut short while it was read") {}
};

// The model was used after close().
class closed_error : public std::runtime_error {
 public:
  closed_error() : std::runtime_error("the model is closed") {}
};

class shared_model {
 public:
  // Opens `path`; throws open_error naming the cause.
  explicit shared_model(const std::string &path);
  ~shared_model();
  shared_model(const shared_model &) = delete;
  shared_model &operator=(const shared_model &) = delete;

  // The model kept open for the reader's life.
  class reader {
   public:
    explicit reader(shared_model &owner);
    ~reader();
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;
    const halvo_model &model() const { return owner_.model_; }

   private:
    shared_model &owner_;
  };

  void close();
  bool closed() const;

  // After a read of the mapping faulted: every new reader throws
  // model_cut, as the weights can no longer be read.
  void mark_cut();
  const std::string &path() const { return path_; }

  // The fields as they were opened; still there after close().
  const halvo_model &fields() const { return fields_; }

 private:
  mutable std::mutex mutex_;
  int readers_ = 0;
  bool closed_ = false;
  bool cut_ = false;
  std::string path_;
  halvo_model model_;
  halvo_model fields_;
};

}  // namespace halvo_py

#endif
