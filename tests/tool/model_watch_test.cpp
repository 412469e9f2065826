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

#include <memory>
#include <string>
#include <vector>

#include "shared_model.h"
#include "test_files.h"

namespace {

using halvo_services::shared_model;
using halvo_test::temp_dir;

constexpr int kHandledByInfo = 42;
constexpr int kHandledPlain = 43;

void info_handler(int, siginfo_t *, void *) {
  _exit(kHandledByInfo);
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

enum class then { kill_self, fault_elsewhere, cut_the_model };

// The child: the handler before, a model opened (which installs the
// watch), then the event. Exits 0 when it lives on.
void child_body(before b, then t, const temp_dir &dir) {
  set_before(b);
  const auto model = std::make_shared<shared_model>(write_model(dir));
  if (t == then::kill_self) kill(getpid(), SIGBUS);
  if (t == then::fault_elsewhere) fault_elsewhere(dir);
  if (t == then::cut_the_model) {
    const shared_model::reader r(model);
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
[[noreturn]] void child(before b, then t, const temp_dir &dir) {
  alarm(20);
  try {
    child_body(b, t, dir);
  } catch (...) {
    _exit(95);
  }
  _exit(0);
}

struct outcome {
  bool signalled;
  int value;  // the signal or the exit status
};

outcome run_child(before b, then t, const temp_dir &dir) {
  const pid_t pid = fork();
  if (pid == 0) child(b, t, dir);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
  return {false, WEXITSTATUS(status)};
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
    const outcome got = run_child(r.b, r.t, dir);
    EXPECT_EQ(got.signalled, r.expected.signalled)
        << "before " << static_cast<int>(r.b) << ", then " << static_cast<int>(r.t);
    EXPECT_EQ(got.value, r.expected.value)
        << "before " << static_cast<int>(r.b) << ", then " << static_cast<int>(r.t);
  }
}

}  // namespace
