// The model watch's one SIGBUS handler, each case in a child process of its
// own (the handler and the one it replaced are the process's): a read of a
// model cut short completes and marks the model cut, and every other
// SIGBUS, a fault elsewhere or one sent by kill, gets what the handler
// before it would have done.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared_model.h"
#include "test_files.h"

namespace {

using halvo_services::shared_model;
using halvo_test::temp_dir;

constexpr int kHandledByInfo = 42;
constexpr int kHandledPlain = 43;
constexpr int kHandledAfterLater = 44;
constexpr int kHandledByLater = 45;

// Set by a handler installed after the watch before it hands the signal on.
volatile sig_atomic_t later_ran = 0;

void info_handler(int, siginfo_t *, void *) {
  _exit(later_ran != 0 ? kHandledAfterLater : kHandledByInfo);
}
void plain_handler(int) {
  _exit(kHandledPlain);
}

enum class before { default_action, ignored, info_handler, plain_handler };

void set_before(before b) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  switch (b) {
    case before::default_action:
      sa.sa_handler = SIG_DFL;
      break;
    case before::ignored:
      sa.sa_handler = SIG_IGN;
      break;
    case before::info_handler:
      sa.sa_sigaction = info_handler;
      sa.sa_flags = SA_SIGINFO;
      break;
    case before::plain_handler:
      sa.sa_handler = plain_handler;
      break;
  }
  sigaction(SIGBUS, &sa, nullptr);
}

// A model of 4 layers, dim 64, hidden 64: 24 + 98304 bytes, many pages.
std::string write_model(const temp_dir &dir) {
  const std::string path = dir.file("m.hlvo");
  halvo_test::write_file(path, halvo_test::model_file(4, 64, 64, std::vector<int16_t>(49152, 1)));
  return path;
}

// A read of a page of another file, cut short under its mapping.
void fault_elsewhere(const temp_dir &dir) {
  const std::string path = dir.file("other");
  halvo_test::write_file(path, std::vector<unsigned char>(3 * 4096, 7));
  const int fd = open(path.c_str(), O_RDONLY);
  void *p = mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (truncate(path.c_str(), 100) != 0) _exit(90);
  const volatile unsigned char *bytes = static_cast<unsigned char *>(p);
  (void)bytes[2 * 4096];
}

// A handler installed once the model is open: none, one that takes the
// signal, or one that hands it on to the handler it replaced, by calling
// it or by putting it back and raising the signal again.
enum class later { none, takes_it, calls_the_one_before, puts_back_and_raises };

struct sigaction replaced_by_later;

void later_takes_it(int, siginfo_t *, void *) {
  _exit(kHandledByLater);
}
void later_calls(int sig, siginfo_t *info, void *context) {
  later_ran = 1;
  replaced_by_later.sa_sigaction(sig, info, context);
}
void later_raises(int sig) {
  later_ran = 1;
  sigaction(sig, &replaced_by_later, nullptr);
  raise(sig);
}

void set_later(later l) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  switch (l) {
    case later::none:
      return;
    case later::takes_it:
      sa.sa_sigaction = later_takes_it;
      break;
    case later::calls_the_one_before:
      sa.sa_sigaction = later_calls;
      break;
    case later::puts_back_and_raises:
      sa.sa_handler = later_raises;
      sa.sa_flags = SA_NODEFER;
      break;
  }
  sigaction(SIGBUS, &sa, &replaced_by_later);
}

enum class then { kill_self, fault_elsewhere, cut_the_model };

// The child: the handler before, a model opened (which installs the
// watch), a handler installed later, a call that reads the model, then
// the event. Exits 0 when it lives on.
void child_body(before b, later l, then t, const temp_dir &dir) {
  set_before(b);
  const auto model = std::make_shared<shared_model>(write_model(dir));
  set_later(l);
  const shared_model::reader r(model);
  if (t == then::kill_self) kill(getpid(), SIGBUS);
  if (t == then::fault_elsewhere) fault_elsewhere(dir);
  if (t == then::cut_the_model) {
    if (truncate(model->path().c_str(), 1000) != 0) _exit(91);
    unsigned char digest[32];
    const unsigned char seed[32] = {};
    halvo_eval(&r.model(), seed, 1, digest);
    try {
      r.check();
      _exit(92);
    } catch (const halvo_services::model_cut &e) {
      if (std::string(e.what()) != halvo_services::cut_short_message(model->path())) _exit(93);
    }
    try {
      const shared_model::reader again(model);
      _exit(94);
    } catch (const halvo_services::model_cut &) {
    }
  }
}

// The directory is the parent's to remove: a child may end by a signal.
[[noreturn]] void child(before b, later l, then t, const temp_dir &dir) {
  alarm(20);
  try {
    child_body(b, l, t, dir);
  } catch (...) {
    _exit(95);
  }
  _exit(0);
}

struct outcome {
  bool signalled;
  int value;  // the signal or the exit status
};

// How a forked child that runs `body` (which ends it with _exit) ended.
template <typename Body>
outcome in_child(Body body) {
  const pid_t pid = fork();
  if (pid == 0) body();
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
}

outcome run_child(before b, later l, then t, const temp_dir &dir) {
  return in_child([&] { child(b, l, t, dir); });
}

TEST(ModelWatch, EachSigbusGetsWhatTheHandlerBeforeWouldHaveDone) {
  struct row {
    before b;
    then t;
    outcome expected;
  };
  const row rows[] = {
      {before::default_action, then::kill_self, {true, SIGBUS}},
      {before::default_action, then::fault_elsewhere, {true, SIGBUS}},
      {before::default_action, then::cut_the_model, {false, 0}},
      // A sent signal may be ignored; a fault cannot be, and ends the process.
      {before::ignored, then::kill_self, {false, 0}},
      {before::ignored, then::fault_elsewhere, {true, SIGBUS}},
      {before::ignored, then::cut_the_model, {false, 0}},
      {before::info_handler, then::kill_self, {false, kHandledByInfo}},
      {before::info_handler, then::fault_elsewhere, {false, kHandledByInfo}},
      {before::info_handler, then::cut_the_model, {false, 0}},
      {before::plain_handler, then::kill_self, {false, kHandledPlain}},
      {before::plain_handler, then::fault_elsewhere, {false, kHandledPlain}},
  };
  const temp_dir dir;
  for (const row &r : rows) {
    const outcome got = run_child(r.b, later::none, r.t, dir);
    EXPECT_EQ(got.signalled, r.expected.signalled)
        << "before " << static_cast<int>(r.b) << ", then " << static_cast<int>(r.t);
    EXPECT_EQ(got.value, r.expected.value)
        << "before " << static_cast<int>(r.b) << ", then " << static_cast<int>(r.t);
  }
}

TEST(ModelWatch, AHandlerInstalledLaterIsChainedAndTheModelStillWatched) {
  struct row {
    before b;
    later l;
    then t;
    outcome expected;
  };
  const row rows[] = {
      {before::default_action, later::takes_it, then::cut_the_model, {false, 0}},
      {before::default_action, later::takes_it, then::kill_self, {false, kHandledByLater}},
      {before::default_action, later::takes_it, then::fault_elsewhere, {false, kHandledByLater}},
      {before::info_handler, later::calls_the_one_before, then::cut_the_model, {false, 0}},
      {before::info_handler,
       later::calls_the_one_before,
       then::kill_self,
       {false, kHandledAfterLater}},
      {before::info_handler,
       later::calls_the_one_before,
       then::fault_elsewhere,
       {false, kHandledAfterLater}},
      {before::info_handler, later::puts_back_and_raises, then::cut_the_model, {false, 0}},
      {before::info_handler,
       later::puts_back_and_raises,
       then::kill_self,
       {false, kHandledAfterLater}},
      {before::default_action, later::puts_back_and_raises, then::kill_self, {true, SIGBUS}},
  };
  const temp_dir dir;
  for (const row &r : rows) {
    const outcome got = run_child(r.b, r.l, r.t, dir);
    const std::string where = "before " + std::to_string(static_cast<int>(r.b)) + ", later " +
                              std::to_string(static_cast<int>(r.l)) + ", then " +
                              std::to_string(static_cast<int>(r.t));
    EXPECT_EQ(got.signalled, r.expected.signalled) << where;
    EXPECT_EQ(got.value, r.expected.value) << where;
  }
}

// Several threads take readers while handlers are installed over the
// watch's, then the file is cut under all of them.
[[noreturn]] void readers_while_handlers_change(const temp_dir &dir) {
  alarm(20);
  const auto model = std::make_shared<shared_model>(write_model(dir));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      while (!stop.load()) const shared_model::reader r(model);
    });
  for (int i = 0; i < 200; i++)
    set_later(i % 2 == 0 ? later::takes_it : later::calls_the_one_before);
  stop.store(true);
  for (std::thread &t : threads) t.join();
  set_later(later::takes_it);
  int code = 0;
  {
    const shared_model::reader r(model);
    if (truncate(model->path().c_str(), 1000) != 0) _exit(91);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
      readers.emplace_back([&r, t] {
        unsigned char digest[32];
        const unsigned char seed[32] = {};
        halvo_eval(&r.model(), seed, static_cast<uint32_t>(t), digest);
      });
    for (std::thread &t : readers) t.join();
    if (!r.cut()) code = 92;
  }
  _exit(code);
}

TEST(ModelWatch, ReadersOnSeveralThreadsKeepTheHandler) {
  const temp_dir dir;
  const outcome o = in_child([&] { readers_while_handlers_change(dir); });
  ASSERT_FALSE(o.signalled) << "ended by signal " << o.value;
  EXPECT_EQ(o.value, 0);
}

// A model of 1 layer, dim 65536, hidden 174763: 64 GiB, all of it a hole
// but the header, so that the open's pass over it runs long enough for
// another thread to cut the file once the mapping is made. Going on page
// by page over zero pages would take minutes; the child's alarm ends it.
[[noreturn]] void cut_while_opening(const temp_dir &dir) {
  alarm(20);
  const std::string path = dir.file("sparse.hlvo");
  halvo_test::write_file(path, halvo_test::model_header(1, 65536, 174763));
  if (truncate(path.c_str(), 24 + off_t{6} * 65536 * 174763) != 0) _exit(90);
  std::thread cutter([&] {
    for (;;) {
      std::ifstream maps("/proc/self/maps");
      const std::string text{std::istreambuf_iterator<char>(maps), {}};
      if (text.find(path) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (truncate(path.c_str(), 4096) != 0) _exit(91);
  });
  int code = 92;
  try {
    shared_model m(path);
  } catch (const halvo_services::model_cut &e) {
    code = e.while_opening() && e.what() == halvo_services::cut_short_message(path) ? 0 : 93;
  } catch (...) {
    code = 94;
  }
  cutter.join();
  // The mapping is gone with the failed open.
  std::ifstream maps("/proc/self/maps");
  const std::string text{std::istreambuf_iterator<char>(maps), {}};
  if (code == 0 && text.find(path) != std::string::npos) code = 95;
  _exit(code);
}

TEST(ModelWatch, AFileCutWhileItIsOpenedFailsTheOpenAtOnce) {
  const temp_dir dir;
  const outcome o = in_child([&] { cut_while_opening(dir); });
  ASSERT_FALSE(o.signalled) << "ended by signal " << o.value;
  EXPECT_EQ(o.value, 0);
}

}  // namespace
