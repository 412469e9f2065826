// An open model shared by the calls that use it, on the JavaScript thread
// and on the thread pool. Each evaluation holds a reader for as long as it
// runs; close() refuses new readers at once and the mapping is released
// when the last reader has gone, so closing never pulls the weights from
// under a running call.
#ifndef HALVO_NODE_SHARED_MODEL_H
#define HALVO_NODE_SHARED_MODEL_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "halvo.h"
#include "model_fault.h"

namespace halvo_node {

class shared_model {
 public:
  // Opens `path`; throws halvo_error with the library's status and the
  // explanation of the file when it is refused.
  explicit shared_model(std::string path);
  ~shared_model();
  shared_model(const shared_model &) = delete;
  shared_model &operator=(const shared_model &) = delete;

  class reader {
   public:
    // Throws halvo_error when the model is closed or was cut short.
    explicit reader(std::shared_ptr<shared_model> owner);
    ~reader();
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    const halvo_model &model() const { return owner_->model_; }
    // Throws halvo_error when the file was cut short under the model at
    // any time up to now: whatever was computed since is then worthless.
    void check() const;
    // Whether it was: for the loops that stop early.
    bool cut() const { return owner_->cut_.load(std::memory_order_relaxed); }

   private:
    std::shared_ptr<shared_model> owner_;
  };

  void close();
  bool closed() const { return (state_.load() & kClosed) != 0; }

  // The fields as opened, which stay after close().
  const halvo_model &fields() const { return fields_; }
  const std::string &path() const { return path_; }

 private:
  // state_: the number of readers times kReader, plus kClosed once closed.
  static constexpr uint64_t kClosed = 1;
  static constexpr uint64_t kReader = 2;

  void release_mapping();
  [[noreturn]] void throw_cut() const;

  std::string path_;
  halvo_model model_;
  halvo_model fields_;
  std::atomic<uint64_t> state_{0};
  std::atomic<bool> released_{false};
  std::atomic<bool> cut_{false};
  std::unique_ptr<mapping_watch> watch_;
};

}  // namespace halvo_node

#endif
