#include "fault_exit.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "errors.h"
#include "model_watch.h"
#include "output.h"

namespace halvo_tool {
namespace {

// What the action needs, prepared beforehand: it may not allocate.
std::string fault_prefix;
std::string fault_output;
std::atomic<const char *> watched_output{nullptr};
std::atomic<bool> fault_reported{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void write_all(int fd, const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t w = write(fd, text, left);
    if (w <= 0) break;
    text += w;
    left -= static_cast<size_t>(w);
  }
}

void exit_on_cut(const char *message) {
  // Threads reading the lost pages fault together: one reports.
  if (fault_reported.exchange(true))
    for (;;) pause();
  halvo_services::seal_output();
  if (const char *line = watched_output.load()) write_all(STDOUT_FILENO, line);
  write_all(STDERR_FILENO, fault_prefix.c_str());
  write_all(STDERR_FILENO, message);
  write_all(STDERR_FILENO, "\n");
  _exit(halvo_services::kExitFailure);
}

}  // namespace

void exit_on_model_fault(const std::string &prefix) {
  fault_prefix = prefix + ": ";
  halvo_services::set_cut_action(exit_on_cut);
}

void set_fault_output(const std::string &line) {
  watched_output.store(nullptr);
  fault_output = line;
  watched_output.store(fault_output.c_str());
}

}  // namespace halvo_tool
