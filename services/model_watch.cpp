#include "model_watch.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>

namespace halvo_services {
namespace {

// The handler may neither lock nor allocate, so the watched mappings are a
// fixed table of atomics: a slot is claimed by `used`, and is seen by the
// handler once `base` is set, which is stored last.
struct slot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> size{0};
  std::atomic<std::atomic<bool> *> cut{nullptr};
  std::atomic<const char *> message{nullptr};
};

constexpr size_t kSlots = 4096;
slot slots[kSlots];

// A halvo_open in progress on a thread: where to mark a fault, and what to
// say about it. Initial-exec, so that reading it in the handler never
// allocates.
struct opening {
  std::atomic<bool> *cut;
  const char *message;
};
__attribute__((tls_model("initial-exec"))) thread_local const opening *current_open = nullptr;

std::atomic<cut_action> action{nullptr};
struct sigaction previous;  // written once, before the handler is installed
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

// The handler that was there before. A fault cannot be ignored: returning
// repeats the access, which the default action then ends. A signal sent by
// kill is delivered again once this handler returns and unblocks it.
void pass_on(int sig, siginfo_t *info, void *context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  const bool sent = info->si_code <= 0;
  if (previous.sa_handler == SIG_IGN && sent) return;
  signal(sig, SIG_DFL);
  if (sent) raise(sig);
}

// The cut found: the action, then the zero pages over [page, end).
bool take_cut(std::atomic<bool> *cut, const char *message, uintptr_t page, uintptr_t end) {
  cut->store(true);
  if (cut_action a = action.load()) a(message);
  return zero_pages(page, end);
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
      // Every page from here to the end of the mapping at once: the file
      // ends before the faulting page, and so one fault a thread suffices.
      const uintptr_t end = (base + size + page_size() - 1) & ~(page_size() - 1);
      if (cut != nullptr && take_cut(cut, s.message.load(std::memory_order_relaxed), page, end)) {
        errno = saved_errno;
        return;
      }
      break;
    }
    // The mapping's bounds are not known yet: a page at a time.
    if (const opening *o = current_open;
        o != nullptr && take_cut(o->cut, o->message, page, page + page_size())) {
      errno = saved_errno;
      return;
    }
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

void install_handler() {
  std::call_once(installed, [] {
    struct sigaction sa = {};
    sa.sa_sigaction = on_bus;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGBUS, &sa, &previous);
  });
}

}  // namespace

std::string cut_short_message(const std::string &path) {
  return "the model changed while in use: " + path + " was cut short while it was read";
}

void set_cut_action(cut_action a) {
  action.store(a);
}

mapping_watch::mapping_watch(const void *base, size_t size, const std::string &path,
                             std::atomic<bool> *cut)
    : message_(cut_short_message(path)) {
  install_handler();
  for (slot_ = 0; slot_ < kSlots; slot_++) {
    bool expected = false;
    if (slots[slot_].used.compare_exchange_strong(expected, true)) break;
  }
  if (slot_ == kSlots)
    throw std::runtime_error("more than " + std::to_string(kSlots) + " models are open at once");
  slot &s = slots[slot_];
  s.cut.store(cut, std::memory_order_relaxed);
  s.message.store(message_.c_str(), std::memory_order_relaxed);
  s.size.store(size, std::memory_order_relaxed);
  s.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
}

mapping_watch::~mapping_watch() {
  slot &s = slots[slot_];
  s.base.store(0, std::memory_order_release);
  s.size.store(0, std::memory_order_relaxed);
  s.cut.store(nullptr, std::memory_order_relaxed);
  s.message.store(nullptr, std::memory_order_relaxed);
  s.used.store(false, std::memory_order_release);
}

int open_watched(const std::string &path, halvo_model *model, bool *cut) {
  install_handler();
  const std::string message = cut_short_message(path);
  std::atomic<bool> faulted{false};
  const opening o{&faulted, message.c_str()};
  current_open = &o;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int status = halvo_open(path.c_str(), model);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  current_open = nullptr;
  *cut = faulted.load();
  return status;
}

}  // namespace halvo_services
