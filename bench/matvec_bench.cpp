// Weight bytes read per second by each kernel variant the host can run,
// beside the plain loop built -O2 (scalar), -O3 (autovectorised for the
// baseline) and -O3 -march=native (autovectorised for this host), and
// beside a streaming read of the same bytes at the same address, the
// roofline. Matrices start 24 bytes past a page, as in a mapped model. The
// threaded cases run every thread on one shared matrix.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eval/kernels.h"
#include "eval/variants.h"

uint64_t read_probe(const void *data, size_t n);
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

const matrix &get(int32_t rows, int32_t cols) {
  static std::mutex lock;
  static std::map<std::pair<int32_t, int32_t>, matrix> made;
  std::lock_guard<std::mutex> hold(lock);
  auto it = made.find({rows, cols});
  if (it != made.end()) return it->second;
  const size_t count = static_cast<size_t>(rows) * cols, bytes = count * 2;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *p =
      mmap(nullptr, bytes + 24 + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  auto *w = reinterpret_cast<int16_t *>(static_cast<unsigned char *>(p) + 24);
  auto *x = new int16_t[static_cast<size_t>(cols)];
  std::mt19937 gen(static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; i++) w[i] = static_cast<int16_t>(gen());
  for (int32_t c = 0; c < cols; c++) x[c] = gen() & 1 ? 1 : -1;
  return made[{rows, cols}] = {w, x, rows, cols, bytes};
}

void run_kernel(benchmark::State &state, halvo::matvec_fn fn, int32_t rows, int32_t cols) {
  const matrix &m = get(rows, cols);
  std::vector<int32_t> y(static_cast<size_t>(rows));
  for (auto _ : state) {
    fn(m.w, m.x, y.data(), m.rows, m.cols);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

void run_probe(benchmark::State &state, int32_t rows, int32_t cols) {
  const matrix &m = get(rows, cols);
  for (auto _ : state) benchmark::DoNotOptimize(read_probe(m.w, m.bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
}

struct shape {
  int32_t rows, cols;
  bool threaded;  // also on all threads: working sets beyond one core's L2
};

const shape shapes[] = {
    {1024, 256, false},  {256, 1024, false}, {4096, 1024, true}, {1024, 4096, true},
    {16384, 4096, true}, {256, 1000, false}, {256, 1, false},    {256, 2, false},
    {256, 3, false},     {256, 4, false},    {256, 7, false},    {256, 8, false},
    {256, 15, false},    {256, 16, false},   {256, 17, false},
};

int register_all() {
  std::vector<std::pair<std::string, halvo::matvec_fn>> kernels;
  for (const halvo::kernel_variant &v : halvo::host_variants())
    kernels.push_back({v.name, v.matvec});
  kernels.push_back({"plain_O2", matvec_plain_o2});
  kernels.push_back({"autovec_O3", matvec_plain_o3});
  kernels.push_back({"autovec_O3_native", matvec_plain_native});
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  for (const shape &s : shapes) {
    const std::string base = "matvec/" + std::to_string(s.rows) + "x" + std::to_string(s.cols);
    std::vector<benchmark::internal::Benchmark *> made;
    made.push_back(
        benchmark::RegisterBenchmark((base + "/probe").c_str(), run_probe, s.rows, s.cols));
    for (const auto &[name, fn] : kernels)
      made.push_back(benchmark::RegisterBenchmark((base + "/" + name).c_str(), run_kernel, fn,
                                                  s.rows, s.cols));
    for (auto *b : made) {
      b->Threads(1);
      if (s.threaded && all > 1) b->Threads(all);
      b->UseRealTime();
    }
  }
  return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace
