// Weight bytes read per second by each kernel variant the host can run,
// beside the plain loop built -O2 (scalar), -O3 (autovectorised for the
// baseline) and -O3 -march=native (autovectorised for this host), and
// beside the read probes on the same bytes at the same address, run
// between its batches (best_read.h). Matrices start 24 bytes past a page, as
// in a mapped model. Every shape runs on one thread and on all: threads
// share a matrix that fits the L3, and each reads its own copy of one that
// does not, so that the DRAM shape is read from DRAM on all threads too.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "best_read.h"
#include "cores.h"
#include "kernels/kernels.h"
#include "kernels/variants.h"

void matvec_plain_o2(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void matvec_plain_o3(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows, int32_t cols);
void matvec_plain_native(const int16_t *w, const int16_t *x, int32_t *y, int32_t rows,
                         int32_t cols);

namespace {

struct matrix {
  const int16_t *w;
  const int16_t *x;
  int32_t rows, cols;
  size_t bytes;
};

// Matrices above this size live in DRAM, beyond the L3 of these hosts.
constexpr size_t shared_up_to_bytes = size_t{64} << 20;

const matrix &get(int32_t rows, int32_t cols, int copy) {
  static std::mutex lock;
  static std::map<std::tuple<int32_t, int32_t, int>, matrix> made;
  std::lock_guard<std::mutex> hold(lock);
  const size_t count = static_cast<size_t>(rows) * cols, bytes = count * 2;
  if (bytes <= shared_up_to_bytes) copy = 0;
  auto it = made.find({rows, cols, copy});
  if (it != made.end()) return it->second;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *p =
      mmap(nullptr, bytes + 24 + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  auto *w = reinterpret_cast<int16_t *>(static_cast<unsigned char *>(p) + 24);
  auto *x = new int16_t[static_cast<size_t>(cols)];
  std::mt19937 gen(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; i++) w[i] = static_cast<int16_t>(gen());
  for (int32_t c = 0; c < cols; c++) x[c] = gen() & 1 ? 1 : -1;
  return made[{rows, cols, copy}] = {w, x, rows, cols, bytes};
}

std::string name_of(int32_t rows, int32_t cols) {
  return std::to_string(rows) + "x" + std::to_string(cols);
}

void run_kernel(benchmark::State &state, halvo::matvec_fn fn, int32_t rows, int32_t cols) {
  const matrix &m = get(rows, cols, state.thread_index());
  std::vector<int32_t> y(static_cast<size_t>(rows));
  against_best_read(state, m.w, m.bytes, [&] {
    fn(m.w, m.x, y.data(), m.rows, m.cols);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  });
}

struct shape {
  int32_t rows, cols;
};

// The first two fit a core's L2, the next two the L3, then one for DRAM.
const shape shapes[] = {
    {1024, 256}, {256, 1024}, {4096, 1024}, {1024, 4096}, {16384, 4096},
    {256, 1000}, {256, 1},    {256, 2},     {256, 3},     {256, 4},
    {256, 7},    {256, 8},    {256, 15},    {256, 16},    {256, 17},
};

int register_all() {
  std::vector<std::pair<std::string, halvo::matvec_fn>> kernels;
  for (const halvo::kernel_set &v : halvo::host_variants()) kernels.push_back({v.name, v.matvec});
  kernels.push_back({"plain_O2", matvec_plain_o2});
  kernels.push_back({"autovec_O3", matvec_plain_o3});
  kernels.push_back({"autovec_O3_native", matvec_plain_native});
  const int all = halvo_services::available_cores();
  for (const shape &s : shapes) {
    const std::string base = "matvec/" + name_of(s.rows, s.cols);
    for (const auto &[name, fn] : kernels) {
      auto *b =
          benchmark::RegisterBenchmark((base + "/" + name).c_str(), run_kernel, fn, s.rows, s.cols);
      b->Threads(1);
      if (all > 1) b->Threads(all);
      b->UseManualTime();
    }
  }
  return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace
