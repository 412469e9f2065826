#include "model_fault.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace halvo_node {
namespace {

// The handler may neither lock nor allocate, so the watched mappings are a
// fixed table of atomics: a slot is claimed by `used`, and is seen by the
// handler once `base` is set, which is stored last.
struct slot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> size{0};
  std::atomic<std::atomic<bool> *> cut{nullptr};
};

constexpr size_t kSlots = kMaxOpenModels;
slot slots[kSlots];

// Where a fault in halvo_open's read of the file returns to: the open
// then stops at its first lost page rather than reading zero pages in
// place of every later one. Set on a thread for the length of its
// halvo_open; initial-exec, so that reading it in the handler never
// allocates.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf *opening = nullptr;

struct sigaction previous;
std::once_flag installed;

uintptr_t page_size() {
  static const auto size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Anonymous zero pages over [begin, end): the raw system call, since the
// library function may be wrapped by a sanitizer's interceptor.
bool zero_pages(uintptr_t begin, uintptr_t end) {
  const long r = syscall(SYS_mmap, begin, end - begin, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return r != -1;
}

void pass_on(int sig, siginfo_t *info, void *context) {
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler != SIG_DFL) {
    previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void on_bus(int sig, siginfo_t *info, void *context) {
  const int saved_errno = errno;
  // si_code > 0: raised by the kernel for an access, not sent by kill.
  if (info->si_code > 0) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t page = addr & ~(page_size() - 1);
    for (slot &s : slots) {
      const uintptr_t base = s.base.load(std::memory_order_acquire);
      const size_t size = s.size.load(std::memory_order_relaxed);
      if (base == 0 || addr < base || addr - base >= size) continue;
      std::atomic<bool> *cut = s.cut.load(std::memory_order_relaxed);
      if (cut != nullptr) cut->store(true);
      // Every page from here to the end of the mapping at once: the file
      // ends before the faulting page, and so one fault a thread suffices.
      const uintptr_t end = (base + size + page_size() - 1) & ~(page_size() - 1);
      if (zero_pages(page, end)) {
        errno = saved_errno;
        return;
      }
      break;
    }
    if (sigjmp_buf *jump = opening; jump != nullptr) siglongjmp(*jump, 1);
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

void install_handler() {
  std::call_once(installed, [] {
    struct sigaction sa = {};
    sa.sa_sigaction = on_bus;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &sa, &previous);
  });
}

}  // namespace

mapping_watch::mapping_watch(const void *base, size_t size, std::atomic<bool> *cut) {
  install_handler();
  for (slot_ = 0; slot_ < kSlots; slot_++) {
    bool expected = false;
    if (slots[slot_].used.compare_exchange_strong(expected, true)) break;
  }
  if (slot_ == kSlots)
    throw too_many_models(std::to_string(kSlots) +
                          " models are open at once, the most one process may hold");
  slot &s = slots[slot_];
  s.cut.store(cut, std::memory_order_relaxed);
  s.size.store(size, std::memory_order_relaxed);
  s.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
}

mapping_watch::~mapping_watch() {
  slot &s = slots[slot_];
  s.base.store(0, std::memory_order_release);
  s.size.store(0, std::memory_order_relaxed);
  s.cut.store(nullptr, std::memory_order_relaxed);
  s.used.store(false, std::memory_order_release);
}

int open_watched(const char *path, halvo_model *model, bool *cut) {
  install_handler();
  *cut = false;
  // What is no regular file is refused where the tool refuses it, before
  // the library tries to map it.
  struct stat st;
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    *model = halvo_model{};
    return HALVO_ERR_OPEN;
  }
  // The mask is restored on the jump, so SIGBUS is unblocked again.
  sigjmp_buf jump;
  if (sigsetjmp(jump, 1) != 0) {
    opening = nullptr;
    *cut = true;
    // The library sets the mapping's fields before it reads the file: the
    // caller's halvo_close releases it.
    return HALVO_ERR_SIZE;
  }
  opening = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int status = halvo_open(path, model);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  opening = nullptr;
  return status;
}

}  // namespace halvo_node
