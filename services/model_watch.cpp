#include "model_watch.h"

#include <setjmp.h>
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

constexpr size_t kSlots = kMaxOpenModels;
slot slots[kSlots];

// A halvo_open in progress on a thread: where to mark a fault, what to say
// about it, the record the library fills in, and where the open ends once
// that record names the mapping. Initial-exec, so that reading it in the
// handler never allocates.
struct opening {
  std::atomic<bool> *cut;
  const char *message;
  const volatile halvo_model *model;
  sigjmp_buf *end;
};
__attribute__((tls_model("initial-exec"))) thread_local const opening *current_open = nullptr;

std::atomic<cut_action> action{nullptr};

// The handlers a SIGBUS that is no model's goes to, oldest first: the one
// the watch replaced when it was installed (entry 0), then each installed
// after it that the watch found in its place and put itself over again
// (keep_handler). An entry is written before `chained` counts it, under
// `chain_mutex`; only when the table is full is its last entry written
// again. An entry that let go of the signal, by putting back the handler
// it replaced (ours), is `gone`.
struct chained_handler {
  struct sigaction act;
  std::atomic<bool> gone{false};
};
constexpr int kChained = 64;
chained_handler chain[kChained];
std::atomic<int> chained{0};
std::mutex chain_mutex;
std::atomic<unsigned> reinstalls{0};  // by keep_handler
std::once_flag installed;

// The entry this thread is passing a signal on to, and the frame that
// does it: a SIGBUS that comes back from that handler on a deeper frame
// was handed on by it to the handler it replaced, which is ours, and goes
// to the entry below.
struct passing {
  int entry;
  const void *frame;
};
__attribute__((tls_model("initial-exec"))) thread_local passing passing_on = {-1, nullptr};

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

// The action of the handler before our own: a fault cannot be ignored:
// returning repeats the access, which the default action then ends. A
// signal sent by kill is delivered again once this handler returns and
// unblocks it.
void default_or_ignore(const struct sigaction &before, int sig, siginfo_t *info) {
  const bool sent = info->si_code <= 0;
  if (before.sa_handler == SIG_IGN && sent) return;
  signal(sig, SIG_DFL);
  if (sent) raise(sig);
}

void call(const struct sigaction &h, int sig, siginfo_t *info, void *context) {
  if ((h.sa_flags & SA_SIGINFO) != 0)
    h.sa_sigaction(sig, info, context);
  else
    h.sa_handler(sig);
}

bool same_handler(const struct sigaction &a, const struct sigaction &b) {
  return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
         ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                         : a.sa_handler == b.sa_handler);
}

bool is_function(const struct sigaction &h) {
  return (h.sa_flags & SA_SIGINFO) != 0 ? h.sa_sigaction != nullptr
                                        : h.sa_handler != SIG_DFL && h.sa_handler != SIG_IGN;
}

bool is_ours(const struct sigaction &h);

// The newest entry that is still there, below the one this thread is
// passing the signal on to already.
int entry_to_call(const void *frame) {
  int below = chained.load(std::memory_order_acquire);
  if (passing_on.entry >= 0 && frame < passing_on.frame) below = passing_on.entry;
  for (int i = below - 1; i > 0; i--)
    if (!chain[i].gone.load(std::memory_order_relaxed)) return i;
  return 0;
}

// A SIGBUS that is no model's, to the handlers before ours. A later
// handler is called as the process's handler, as it expects to be: it may
// put back the one it replaced (ours) and raise the signal again, which
// then goes to the next entry down. While it runs, a SIGBUS on another
// thread goes to it directly.
void pass_on(int sig, siginfo_t *info, void *context) {
  const void *frame = __builtin_frame_address(0);
  const int i = entry_to_call(frame);
  const struct sigaction h = chain[i].act;
  if (i == 0) {
    if (is_function(h))
      call(h, sig, info, context);
    else
      default_or_ignore(h, sig, info);
    return;
  }
  const unsigned reinstalled = reinstalls.load();
  struct sigaction replaced;
  sigaction(sig, &h, &replaced);
  const passing outer = passing_on;
  passing_on = {i, frame};
  if (is_function(h))
    call(h, sig, info, context);
  else
    default_or_ignore(h, sig, info);
  passing_on = outer;
  struct sigaction now;
  sigaction(sig, nullptr, &now);
  if (same_handler(now, h))
    sigaction(sig, &replaced, nullptr);
  else if (is_ours(now) && reinstalls.load() == reinstalled)
    chain[i].gone.store(true, std::memory_order_relaxed);
}

// The cut found: the mark, then the action.
void mark_cut(std::atomic<bool> *cut, const char *message) {
  cut->store(true);
  if (cut_action a = action.load()) a(message);
}

// A fault of a thread inside halvo_open. Once the library has set the
// mapping's fields, the fault is in its pass over the file, which reads
// the mapping alone and holds nothing: the open ends there rather than
// read zero pages, one fault each, in place of all the rest. Before, the
// fault is in the header's page, whose zero page the header check
// refuses.
bool take_opening_cut(const opening &o, uintptr_t addr, uintptr_t page) {
  mark_cut(o.cut, o.message);
  const auto base = reinterpret_cast<uintptr_t>(o.model->base);
  if (base != 0 && addr >= base && addr - base < o.model->size) siglongjmp(*o.end, 1);
  return zero_pages(page, page + page_size());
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
      if (cut != nullptr) {
        mark_cut(cut, s.message.load(std::memory_order_relaxed));
        if (zero_pages(page, end)) {
          errno = saved_errno;
          return;
        }
      }
      break;
    }
    if (const opening *o = current_open; o != nullptr && take_opening_cut(*o, addr, page)) {
      errno = saved_errno;
      return;
    }
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

struct sigaction our_action() {
  struct sigaction sa = {};
  sa.sa_sigaction = on_bus;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  return sa;
}

bool is_ours(const struct sigaction &h) {
  return (h.sa_flags & SA_SIGINFO) != 0 && h.sa_sigaction == on_bus;
}

void install_handler() {
  std::call_once(installed, [] {
    const std::lock_guard lock(chain_mutex);
    const struct sigaction sa = our_action();
    sigaction(SIGBUS, &sa, &chain[0].act);
    chained.store(1, std::memory_order_release);
  });
}

}  // namespace

std::string cut_short_message(const std::string &path) {
  return "the model changed while in use: " + path + " was cut short while it was read";
}

void set_cut_action(cut_action a) {
  action.store(a);
}

void keep_handler() {
  struct sigaction now;
  sigaction(SIGBUS, nullptr, &now);
  if (is_ours(now)) return;
  const std::lock_guard lock(chain_mutex);
  const struct sigaction ours = our_action();
  // Swapped in one step, so that no SIGBUS finds neither handler.
  if (sigaction(SIGBUS, &ours, &now) != 0 || is_ours(now)) return;
  reinstalls++;
  const int n = chained.load(std::memory_order_relaxed);
  if (n > 1 && same_handler(chain[n - 1].act, now)) {
    chain[n - 1].gone.store(false, std::memory_order_relaxed);
    return;
  }
  const int i = n < kChained ? n : kChained - 1;
  chain[i].act = now;
  chain[i].gone.store(false, std::memory_order_relaxed);
  chained.store(i + 1, std::memory_order_release);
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
    throw too_many_models(std::to_string(kSlots) +
                          " models are open at once, the most one process may hold");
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
  sigjmp_buf end;
  const opening o{&faulted, message.c_str(), model, &end};
  int status;
  // The jump restores the signal mask, so SIGBUS is unblocked again.
  if (sigsetjmp(end, 1) == 0) {
    current_open = &o;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    status = halvo_open(path.c_str(), model);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    status = HALVO_ERR_SIZE;
  }
  current_open = nullptr;
  *cut = faulted.load();
  // Whether the open ended at the fault or went on over zero pages: a
  // mapping it left is of no use. After a refusal the record is clear.
  if (*cut) halvo_close(model);
  return status;
}

}  // namespace halvo_services
