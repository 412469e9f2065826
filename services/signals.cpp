/*
 * Turns stop signals into a flag that loops poll, and a SIGBUS in a watched model into a message
 * and an exit. Ordinary code prepares the texts in static strings and publishes pointers to them
 * through atomics, which the handler loads. exit_on_model_fault has to come before
 * watch_model_open, which builds its message from the prefix; set_fault_output has to come after
 * it, since opening a watch clears the earlier output line.
 */
#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "errors.h"
#include "output.h"

namespace halvo_services {
namespace {

std::atomic<bool> stop_requested{false};
// A lock-based atomic could deadlock a handler that interrupts the thread holding the lock.
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) {
  stop_requested.store(true, std::memory_order_relaxed);
}

// What the SIGBUS handler needs, prepared beforehand: it may not allocate.
std::string fault_prefix = "halvo";
std::string fault_message;
std::atomic<const char *> watched_message{nullptr};
std::atomic<const char *> watched_base{nullptr};
std::atomic<size_t> watched_size{0};
std::atomic<bool> watch_any_address{false};
std::atomic<bool> fault_reported{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::string fault_output;
std::atomic<const char *> watched_output{nullptr};

void write_all(int fd, const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t w = write(fd, text, left);
    if (w <= 0) break;
    text += w;
    left -= static_cast<size_t>(w);
  }
}

void on_bus(int sig, siginfo_t *info, void *) {
  const char *message = watched_message.load();
  const char *base = watched_base.load();
  const auto *addr = static_cast<const char *>(info->si_addr);
  // si_code > 0: raised by the kernel for an access, not sent by kill.
  const bool ours =
      message != nullptr && info->si_code > 0 &&
      (watch_any_address.load() || (addr >= base && addr < base + watched_size.load()));
  if (ours) {
    // Threads reading the lost pages fault together: one reports.
    if (fault_reported.exchange(true))
      for (;;) pause();
    // Sealed first, so that the last line starts at a line boundary.
    seal_output();
    if (const char *line = watched_output.load()) write_all(STDOUT_FILENO, line);
    write_all(STDERR_FILENO, message);
    // _exit runs no atexit handlers and flushes no stdio buffers, neither of which is safe in a
    // signal handler.
    _exit(kExitFailure);
  }
  // The signal is blocked while its handler runs, so the one raised here takes the default action
  // on return.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void catch_interrupts() {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void exit_on_model_fault(const std::string &prefix) {
  fault_prefix = prefix;
  struct sigaction sa = {};
  sa.sa_sigaction = on_bus;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &sa, nullptr);
}

std::string cut_short_message(const std::string &path) {
  return "the model changed while in use: " + path + " was cut short while it was read";
}

void watch_model_open(const std::string &path) {
  // The old pointer is withdrawn first, as the assignment below may free the text it points to.
  unwatch_model();
  fault_message = fault_prefix + ": " + cut_short_message(path) + "\n";
  watch_any_address.store(true);
  watched_message.store(fault_message.c_str());
}

void watch_model_mapping(const void *base, size_t size) {
  // Range first, flag last: until the flag drops any address counts, so a fault in between is
  // still caught.
  watched_size.store(size);
  watched_base.store(static_cast<const char *>(base));
  watch_any_address.store(false);
}

void set_fault_output(const std::string &line) {
  // Withdrawn while the string changes, so that the handler does not read text being replaced.
  watched_output.store(nullptr);
  fault_output = line;
  watched_output.store(fault_output.c_str());
}

void unwatch_model() {
  watched_output.store(nullptr);
  watched_message.store(nullptr);
  watched_base.store(nullptr);
  watched_size.store(0);
  watch_any_address.store(false);
}

bool interrupted() {
  return stop_requested.load(std::memory_order_relaxed);
}

}  // namespace halvo_services
