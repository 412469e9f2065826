// Runs the built halvo program as a user would, with its output captured.
#ifndef HALVO_TEST_RUN_TOOL_H
#define HALVO_TEST_RUN_TOOL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvo_test {

struct tool_result {
  int status;  // the exit status, or -1 when a signal ended the program
  std::string out, err;
};

struct tool_setup {
  uint64_t file_size_limit = 0;  // RLIMIT_FSIZE in bytes when not 0
  std::string stdout_path = {};  // instead of the capture, when not empty
  bool close_stdout = false;     // run with no standard output at all
  bool broken_pipe = false;      // standard output a pipe whose reading end is closed
  bool ignore_sigpipe = false;   // SIGPIPE ignored from the start, as under systemd
  bool unprivileged = false;     // as the user nobody when the test runs as root
  std::string preload = {};      // a library for LD_PRELOAD, when not empty
  std::vector<std::pair<std::string, std::string>> environment = {};  // variables to set
  // A program still running after this long is killed (SIGALRM), so that
  // a hang fails the test instead of stalling it.
  unsigned timeout_seconds = 120;
  uint64_t address_limit = 0;  // RLIMIT_AS in bytes when not 0
};

// A run in the background, for tests that signal the program.
class tool_process {
 public:
  explicit tool_process(const std::vector<std::string> &args, tool_setup setup = {});
  ~tool_process();
  tool_process(const tool_process &) = delete;
  tool_process &operator=(const tool_process &) = delete;

  pid_t pid() const { return pid_; }
  tool_result wait();

 private:
  std::string out_path_, err_path_;
  pid_t pid_ = -1;
};

// Runs `halvo args...` to completion.
tool_result run_tool(const std::vector<std::string> &args, tool_setup setup = {});

}  // namespace halvo_test

#endif
