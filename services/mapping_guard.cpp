#include "mapping_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace halvo_services {
namespace {

struct recovery_point {
  sigjmp_buf jump;
  const char *base;
  size_t size;
  recovery_point *outer;
};

// Initial-exec: the handler reads it, and a module loaded later reaches its
// other thread-local variables through __tls_get_addr, which may allocate.
__attribute__((tls_model("initial-exec"))) thread_local recovery_point *innermost = nullptr;

std::mutex install_mutex;
struct sigaction replaced = {};  // written before the handler is installed

void pass_on(int sig, siginfo_t *info, void *context) {
  if ((replaced.sa_flags & SA_SIGINFO) != 0) {
    replaced.sa_sigaction(sig, info, context);
    return;
  }
  if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN) {
    replaced.sa_handler(sig);
    return;
  }
  // The default action: for a fault, on the return that repeats the access;
  // for a sent signal, once this handler returns and unblocks it.
  signal(sig, SIG_DFL);
  if (info->si_code <= 0) raise(sig);
}

void on_bus(int sig, siginfo_t *info, void *context) {
  recovery_point *point = innermost;
  const auto *addr = static_cast<const char *>(info->si_addr);
  // si_code > 0: raised by the kernel for an access, not sent by kill.
  if (point != nullptr && info->si_code > 0 && addr >= point->base &&
      static_cast<size_t>(addr - point->base) < point->size)
    siglongjmp(point->jump, 1);
  pass_on(sig, info, context);
}

bool installed() {
  struct sigaction current;
  sigaction(SIGBUS, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_bus;
}

}  // namespace

void guard_mappings() {
  std::lock_guard lock(install_mutex);
  if (installed()) return;
  struct sigaction sa = {};
  sa.sa_sigaction = on_bus;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGBUS, nullptr, &replaced);
  sigaction(SIGBUS, &sa, nullptr);
}

bool guarded_read_raw(const void *base, size_t size, void (*read)(void *) noexcept, void *context) {
  static std::once_flag first;
  std::call_once(first, guard_mappings);
  recovery_point point;
  point.base = static_cast<const char *>(base);
  point.size = size;
  point.outer = innermost;
  // The signal mask is not saved (a system call each time): the one path
  // that needs it restored, the recovery, unblocks SIGBUS itself.
  if (sigsetjmp(point.jump, 0) != 0) {
    innermost = point.outer;
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    return false;
  }
  innermost = &point;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  read(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  innermost = point.outer;
  return true;
}

}  // namespace halvo_services
