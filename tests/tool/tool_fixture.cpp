/*
 * Turns seeds, digests and files into forms the tests can compare, and watches a running program
 * from outside until it reaches a wanted state. The waits share one polling loop, which looks at
 * /proc or at the output file, so the program needs no hooks for them. Helpers that meet a failure
 * here record it with gtest and still return a value, so a caller goes on unless it checks.
 */
#include "tool_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace halvo_test {

const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::array<unsigned char, 32> seed_bytes() {
  std::array<unsigned char, 32> s{};
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<unsigned char>(i);
  return s;
}

std::string hex(const unsigned char *p, size_t n) {
  std::string s;
  char buf[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

// Zero-padded to 16 digits, so 255 gives 00000000000000ff; the buffer's 17th byte holds the
// terminator.
std::string hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  // A directory that can't be opened counts as empty, so a wait on a process that has gone sees no
  // entries and keeps polling until its time is up.
  if (d == nullptr) return names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

std::array<unsigned char, 32> library_model::digest(const unsigned char *seed,
                                                    uint32_t nonce) const {
  std::array<unsigned char, 32> d{};
  halvo_eval(&m_, seed, nonce, d.data());
  return d;
}

// Bits count from the least significant of byte 0: k = 12 needs all of d[0] and the low four bits
// of d[1] to be zero. k must not exceed 256; 0 always passes.
bool low_bits_zero(const std::array<unsigned char, 32> &d, int k) {
  for (int b = 0; b < k; b++)
    if ((d[static_cast<size_t>(b / 8)] >> (b % 8)) & 1) return false;
  return true;
}

nlohmann::json parse_json(const std::string &text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error &e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << text;
    return nullptr;
  }
}

std::vector<nlohmann::json> parse_json_lines(const std::string &text) {
  std::vector<nlohmann::json> docs;
  std::istringstream in(text);
  // A final newline adds no document, but an empty line in between is parsed too and fails the
  // test.
  for (std::string line; std::getline(in, line);) docs.push_back(parse_json(line));
  return docs;
}

namespace {

template <typename Seen>
bool wait_for(Seen seen) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    if (seen()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

}  // namespace

bool wait_until_mapped(pid_t pid, const std::string &path) {
  return wait_for([&] {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // The space before the path makes the whole name match, not just the tail of a longer one.
    for (std::string line; std::getline(maps, line);)
      if (line.ends_with(" " + path)) return true;
    return false;
  });
}

bool wait_until_writing_in(pid_t pid, const std::string &dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  return wait_for([&] {
    for (const std::string &fd : entries(fds)) {
      char target[4096];
      const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
      // readlink adds no terminator, so the length comes from n; a descriptor closed since the
      // listing gives -1 and is passed over. The slash keeps /tmp/a from matching /tmp/ab/x.
      if (n > 0 && std::string(target, static_cast<size_t>(n)).starts_with(dir + "/")) return true;
    }
    return false;
  });
}

bool wait_until_threads(pid_t pid, int n) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  return wait_for([&] { return static_cast<int>(entries(tasks).size()) >= n; });
}

bool wait_until_written(const std::string &path) {
  return wait_for([&] {
    // Opened at its end, the stream's position is the file's size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in && in.tellg() > 0;
  });
}

std::string Tool::gen(const std::string &name, int layers, int dim, int hidden,
                      const std::string &seed) {
  const std::string path = dir_.file(name);
  const tool_result r =
      run_tool({"gen", path, "--layers", std::to_string(layers), "--dim", std::to_string(dim),
                "--hidden", std::to_string(hidden), "--seed", seed});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

stopped_run stop_while_output_waits(const std::vector<std::string> &args, const std::string &fifo,
                                    int sig) {
  stopped_run run{{-2, "", ""}, ""};
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << fifo;
    return run;
  }
  // Opening a FIFO to write blocks until it has a reader, so this end comes first; O_NONBLOCK lets
  // it open with no writer yet.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (reader < 0) {
    ADD_FAILURE() << "open " << fifo;
    return run;
  }
  fcntl(reader, F_SETPIPE_SZ, 4096);
  tool_process p(args, {.stdout_path = fifo, .timeout_seconds = 20});
  // Lines there: the program is past its opening, and soon waits.
  int queued = 0;
  // Gives up after 10000 sleeps of 1 ms, about 10 s.
  for (int i = 0; i < 10000 && (ioctl(reader, FIONREAD, &queued) != 0 || queued == 0); i++)
    usleep(1000);
  EXPECT_GT(queued, 0) << "no output came";
  kill(p.pid(), sig);
  run.result = p.wait();
  char buf[65536];
  // Read only after the program has ended, since draining earlier would let its output move on.
  // With no writer left, read gives 0 once the FIFO is empty.
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) run.out.append(buf, size_t(n));
  close(reader);
  return run;
}

}  // namespace halvo_test
