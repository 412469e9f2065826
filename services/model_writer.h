// Writing a generated model into place atomically: nothing is left behind
// whatever ends the process, and only a regular file is ever replaced.
#ifndef HALVO_SERVICES_MODEL_WRITER_H
#define HALVO_SERVICES_MODEL_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "model/model_format.h"

namespace halvo_services {

// The weights of a generated model: the byte stream of splitmix64 started
// from a 64-bit seed. Each step adds 0x9e3779b97f4a7c15 to the state and
// mixes the new state (halvo::mix); each output goes to the file as 8
// little-endian bytes, so output k holds int16 weights 4k to 4k+3, least
// significant 16 bits first.
class weight_stream {
 public:
  explicit weight_stream(uint64_t seed) : state_(seed) {}

  // Writes the next `words` outputs as 8 * words bytes.
  void fill(unsigned char *out, size_t words);

 private:
  uint64_t state_;
};

struct write_options {
  bool replace = false;  // replace an existing regular file at the path
  // How the caller's user asks for `replace`, for the failure that refuses
  // an existing file: "PATH exists; " and this.
  std::string replace_hint = "pass replace to overwrite it";
  // Called after each chunk with the bytes written so far and the total.
  std::function<void(uint64_t written, uint64_t total)> progress;
  // Polled between chunks and after failed writes; true abandons the model
  // with the failure "interrupted; PATH was not written".
  std::function<bool()> stop;
  // Called once the model is complete and synced, just before it is moved
  // into place; a failure it throws abandons the model, so that a report
  // that cannot be given leaves no model behind.
  std::function<void()> before_placing;
};

// Writes the model of this shape whose weights are weight_stream(seed) to
// `path` and returns its size in bytes. The header goes first, then the
// weights in chunks of 1 MiB, into an unnamed file in the directory of
// `path` (O_TMPFILE), which is synced and linked into place only when
// complete, so that nothing is left behind whatever ends the process;
// where the file system has no unnamed files, into PATH.<pid>.tmp, which
// only SIGKILL can leave. Only a regular file is replaced, never a
// directory, a device, a FIFO or a symbolic link (nor the link's target),
// and only with `replace`; without it a file that appears at `path`
// meanwhile is kept. Throws failure naming the cause (a shape
// model_size_problem refuses, an existing file, a full disk, a stop) with
// the temporary file removed and `path` untouched. A process under a
// file-size limit should ignore SIGXFSZ, so that passing it is a failure
// rather than death with the temporary file left behind.
uint64_t write_model(const std::string &path, const halvo::model_shape &shape, uint64_t seed,
                     const write_options &options = {});

}  // namespace halvo_services

#endif
