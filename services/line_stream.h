// The streaming run behind verify --batch and hash --batch: the calling
// thread reads and parses lines into chunks, worker threads evaluate each
// chunk in one pass over the weights per layer and format its results, and
// a writer thread writes the chunks in input order. A fixed ring of chunks
// bounds the memory whatever the input's length; a reader that would wait
// for input first hands on the chunk it holds, so a line fed through a pipe
// is answered without waiting for a full chunk.
//
// The output goes out through write_whole_lines (output.h), in pieces of at
// most PIPE_BUF bytes that each end at a line end, so whatever ends the
// process, its output holds only whole lines.
#ifndef HALVO_SERVICES_LINE_STREAM_H
#define HALVO_SERVICES_LINE_STREAM_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "evaluator.h"
#include "halvo.h"
#include "line_format.h"

namespace halvo_services {

struct stream_request {
  line_kind kind;
  bool json = false;
  int input_fd;
  std::string input_name;  // for messages
  int output_fd;
  int threads;  // evaluating, at least 1
  // By the count of a chunk's lines, so that a line that comes alone through
  // a pipe costs one halvo_eval; the bench compares the batched evaluator
  // with halvo_eval on every line.
  evaluator how = evaluator::by_count;
  // For verify: a right digest with fewer zero bits than this is
  // too_few_zero_bits, not OK.
  int min_zero_bits = 0;
  // Called on the writer thread before each chunk's lines are written, when
  // set; a failure it throws (a model that changed) ends the run with
  // nothing more written.
  std::function<void()> before_write;
  // Where set, a request to stop (the tool's interrupt): the input is read
  // no further, and a write a signal broke is not retried.
  const std::atomic<bool> *stop = nullptr;
};

struct stream_result {
  uint64_t evaluated = 0;   // lines evaluated and written
  uint64_t mismatched = 0;  // of those, for verify
  uint64_t too_few = 0;     // of those, right digests with too few zero bits
  uint64_t malformed = 0;
  uint64_t last_line = 0;  // the last input line whose result was written
  double seconds = 0;
  bool interrupted = false;  // by `stop`
  int write_error = 0;       // errno of a failed write; nothing is written after it
  std::string refused;       // the failure before_write threw; nothing is written after it
  uint64_t computed = 0;     // digests computed, written or not
};

// Reads the input to its end, a stop request or a failed write. A reader
// that has gone is a failed write only where SIGPIPE is ignored, as the
// tool does. Throws failure
// when the input cannot be read, after the lines before have gone out.
stream_result run_stream(const halvo_model &model, const stream_request &req);

}  // namespace halvo_services

#endif
