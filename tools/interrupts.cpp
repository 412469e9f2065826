#include "interrupts.h"

#include <signal.h>

namespace halvo_tool {
namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) {
  stop_requested.store(true, std::memory_order_relaxed);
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

const std::atomic<bool> *stop_request() {
  return &stop_requested;
}

bool interrupted() {
  return stop_requested.load(std::memory_order_relaxed);
}

}  // namespace halvo_tool
