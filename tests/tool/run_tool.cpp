/*
 * Starts the halvo program in a child process with its output and errors sent to temporary files,
 * and gives back its exit status and both texts. The constructor creates the files and forks; the
 * child sets up its descriptors, signals, limits and environment before it executes the program.
 * wait() reads the files once the child has ended, and the destructor waits if nobody has, then
 * removes them.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_files.h"

namespace halvo_test {
namespace {

// mkstemp creates the file as well as naming it, which matters because the child opens it without
// O_CREAT.
std::string capture_path(const char *stream) {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/halvo-tool-" + stream + "-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

tool_process::tool_process(const std::vector<std::string> &args, tool_setup setup)
    : out_path_(capture_path("out")), err_path_(capture_path("err")) {
  std::vector<char *> argv;
  std::string program = HALVO_TOOL;
  argv.push_back(program.data());
  // execv wants writable strings, so argv points into these copies, which must stay unchanged
  // until then.
  std::vector<std::string> copies = args;
  for (std::string &a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = open(setup.stdout_path.empty() ? out_path_.c_str() : setup.stdout_path.c_str(),
                         O_WRONLY | O_TRUNC);
    const int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    const int null = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (setup.close_stdout) close(1);
    if (setup.broken_pipe) {
      int ends[2];
      if (pipe(ends) != 0) _exit(127);
      close(ends[0]);
      dup2(ends[1], 1);
      close(ends[1]);
    }
    // Both dispositions survive execv. With broken_pipe, this decides whether a write fails with
    // EPIPE or the signal ends the program.
    signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    if (setup.file_size_limit != 0) {
      const rlimit lim = {setup.file_size_limit, setup.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (setup.address_limit != 0) {
      const rlimit lim = {setup.address_limit, setup.address_limit};
      setrlimit(RLIMIT_AS, &lim);
    }
    // Comes after the opens, since mkstemp's files are only their owner's to open; descriptors
    // already open keep working.
    if (setup.unprivileged && !drop_root()) _exit(126);
    for (const auto &[name, value] : setup.environment) setenv(name.c_str(), value.c_str(), 1);
    if (!setup.preload.empty()) {
      setenv("LD_PRELOAD", setup.preload.c_str(), 1);
      // A sanitized program would refuse a library loaded before its runtime.
      const char *asan = std::getenv("ASAN_OPTIONS");
      // Added to what is already set, including an ASAN_OPTIONS from setup.environment.
      const std::string options =
          std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
      setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    // A pending alarm survives execv, so it limits the program itself.
    alarm(setup.timeout_seconds);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

tool_process::~tool_process() {
  if (pid_ > 0) wait();
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

// To be called once: pid_ becomes -1, which tells the destructor that the child is already reaped.
tool_result tool_process::wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out_path_), slurp(err_path_)};
}

tool_result run_tool(const std::vector<std::string> &args, tool_setup setup) {
  return tool_process(args, setup).wait();
}

}  // namespace halvo_test
