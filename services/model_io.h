// Opening a model for a run, and saying in words why a refused file was
// refused; the shape rules as messages. The writer is model_writer.h.
#ifndef HALVO_SERVICES_MODEL_IO_H
#define HALVO_SERVICES_MODEL_IO_H

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "errors.h"  // failure, which every refusal throws
#include "halvo.h"
#include "huge_pages.h"
#include "model/model_format.h"
#include "model_watch.h"

namespace halvo_services {

// An open model for the length of a command, closed on every way out.
class open_model {
 public:
  // Throws failure naming the cause when the path is not a regular file
  // (a FIFO, a device: refused without blocking) or the library refuses
  // the file: the library reports only a status, so the file itself is
  // looked at to name the rule that failed. While open, the model is
  // watched for a SIGBUS (model_watch.h); a fault in halvo_open itself
  // throws failure cut_short_message(path). Once open, the mapping is
  // collapsed into huge pages unless `pages` is leave (huge_pages.h).
  explicit open_model(const std::string &path, huge_pages pages = huge_pages::collapse);
  ~open_model();
  open_model(const open_model &) = delete;
  open_model &operator=(const open_model &) = delete;

  const halvo_model &get() const { return model_; }
  halvo::model_shape shape() const { return {model_.layers, model_.dim, model_.hidden}; }
  const std::string &path() const { return path_; }

  // Throws failure "the model changed while in use: ..." unless the file
  // opened, the one mapped, still has its size and its fingerprint. The
  // path is not looked at: a file renamed over it or its removal leaves
  // the mapping as it was. The fingerprint is read where the modification
  // or the status change time moved (a write, a touch, a rename), or where
  // that is cheap: a file of at most 64 MiB, or a command that has run ten
  // times as long as the opening (whose one pass over the file is the cost
  // of another). Every command that evaluates calls it before it reports
  // its result.
  void check_unchanged() const;

  // The check for streamed output, before each piece leaves: the same, but
  // the fingerprint only where the times moved since the last check, so
  // that a piece costs a stat. One thread at a time.
  void check_current() const;

  // Throws failure unless the fingerprint is `expected` (--fingerprint).
  void check_fingerprint(uint64_t expected) const;

 private:
  failure changed(const std::string &what) const;
  // The size of the file opened; returns its status now.
  struct stat check_size() const;
  // The size, and the fingerprint where the times moved since it was last
  // found right; true when it was read.
  bool check_times() const;
  void check_fingerprint_unchanged() const;

  std::string path_;
  int fd_ = -1;  // the file opened, for its status
  halvo_model model_;
  struct stat opened_;
  std::atomic<bool> cut_{false};
  std::optional<mapping_watch> watch_;
  // The status the fingerprint was last found right for.
  mutable struct stat fingerprinted_;
  double open_seconds_;
  std::chrono::steady_clock::time_point opened_at_;
};

// "1 layer, dim 64, hidden 1" or "4 layers, dim 256, hidden 1024".
std::string shape_text(const halvo::model_shape &s);

// Why no model file of this shape can be written, or nothing: a dimension
// rule it breaks, or a size beyond 64 bits or beyond what a file can hold.
std::optional<std::string> model_size_problem(const halvo::model_shape &s);

// 6*L*N*M and 3*L*N*M: what one digest reads and multiplies. The shape must
// have a size (model_file_size without fault).
uint64_t weight_bytes_per_digest(const halvo::model_shape &s);
uint64_t multiply_adds_per_digest(const halvo::model_shape &s);

// What kind of file a mode is when it is not a regular file ("a FIFO", "a
// directory"...), or nothing; and "PATH is KIND, not a regular file".
const char *non_regular_kind(mode_t mode);
std::string not_regular(const std::string &path, const char *kind);

}  // namespace halvo_services

#endif
