// halvo_eval on five model shapes, from one that fits in L1 to one that
// lives in DRAM: digests per second and weight bytes per second. Beside each,
// the same 3 * layers matvec calls alone on the same weights, and a case that
// interleaves the two so that the share of an evaluation spent outside the
// kernel (allocation, expansion, gate, state, fold) is measured under the
// same conditions. The evaluation and the kernel calls run beside the read
// probes on the weights of the same mapping (best_read.h). "medium" is the
// default model of the halvo program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bench_model.h"
#include "best_read.h"
#include "halvo.h"
#include "kernels/kernels.h"

namespace {

constexpr bench_shape kShapes[] = {
    {"tiny", 1, 64, 1},    {"small", 2, 64, 64},     {"medium", 4, 256, 1024},
    {"odd", 3, 320, 1000}, {"large", 8, 1024, 4096},
};

const halvo_model &model(int which) {
  static halvo_model models[std::size(kShapes)] = {};
  if (models[which].base == nullptr) models[which] = make_bench_model(kShapes[which]);
  return models[which];
}

// The kernel's share of one evaluation, with buffers laid out as the
// evaluation lays them out and inputs of +1/-1.
struct kernel_only {
  const halvo_model &m;
  std::vector<int16_t> signs;
  std::vector<int32_t> sums;

  explicit kernel_only(const halvo_model &model)
      : m(model),
        signs(size_t(model.dim) + model.hidden),
        sums(2 * size_t(model.hidden) + model.dim) {
    for (size_t i = 0; i < signs.size(); i++) signs[i] = (i * 2654435761u >> 7 & 1) ? 1 : -1;
  }

  void run() {
    const size_t n = m.dim, h = m.hidden, matrix = n * h;
    int16_t *x = signs.data(), *z = x + n;
    int32_t *y = sums.data();
    for (int32_t l = 0; l < m.layers; l++) {
      const int16_t *w = m.weights + 3 * matrix * l;
      halvo::matvec(w, x, y, m.hidden, m.dim);
      halvo::matvec(w + matrix, x, y + h, m.hidden, m.dim);
      halvo::matvec(w + 2 * matrix, z, y + 2 * h, m.dim, m.hidden);
    }
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
};

size_t weight_bytes(const halvo_model &m) {
  return 6 * size_t(m.layers) * size_t(m.dim) * size_t(m.hidden);
}

// Evaluations, or runs of the kernel calls alone, one weight pass each.
void set_rates(benchmark::State &state, size_t batch) {
  const double passes = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  state.SetItemsProcessed(static_cast<int64_t>(passes));
  state.counters["digests/s"] = benchmark::Counter(passes, benchmark::Counter::kIsRate);
}

void BM_eval(benchmark::State &state, int which) {
  const halvo_model &m = model(which);
  unsigned char seed[32] = {1, 2, 3};
  unsigned char digest[32];
  uint32_t nonce = 0;
  set_rates(state, against_best_read(state, m.weights, weight_bytes(m), [&] {
              halvo_eval(&m, seed, nonce++, digest);
              benchmark::DoNotOptimize(digest);
            }));
}

void BM_kernel_only(benchmark::State &state, int which) {
  kernel_only k(model(which));
  set_rates(state, against_best_read(state, k.m.weights, weight_bytes(k.m), [&] { k.run(); }));
}

// Alternates batches of evaluations and of kernel-only runs, each batch long
// enough for the clock's overhead not to count, and reports the time outside
// the kernel as a percentage of an evaluation.
void BM_outside_kernel(benchmark::State &state, int which) {
  const halvo_model &m = model(which);
  kernel_only k(m);
  const double work = 6.0 * m.layers * m.dim * m.hidden;
  const int batch = work < 1e6 ? static_cast<int>(1e6 / work) + 1 : 1;
  unsigned char seed[32] = {4, 5, 6};
  unsigned char digest[32];
  uint32_t nonce = 0;
  using clock = std::chrono::steady_clock;
  double eval_s = 0, kernel_s = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < batch; i++) {
      halvo_eval(&m, seed, nonce++, digest);
      benchmark::DoNotOptimize(digest);
    }
    const auto t1 = clock::now();
    for (int i = 0; i < batch; i++) k.run();
    const auto t2 = clock::now();
    eval_s += std::chrono::duration<double>(t1 - t0).count();
    kernel_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["eval_ns"] = 1e9 * eval_s / (double(state.iterations()) * batch);
  state.counters["kernel_ns"] = 1e9 * kernel_s / (double(state.iterations()) * batch);
  state.counters["outside_%"] = 100.0 * (eval_s - kernel_s) / eval_s;
}

void register_all() {
  for (int i = 0; i < static_cast<int>(std::size(kShapes)); i++) {
    const std::string name = kShapes[i].name;
    benchmark::RegisterBenchmark(("BM_eval/" + name).c_str(), BM_eval, i)->UseManualTime();
    benchmark::RegisterBenchmark(("BM_kernel_only/" + name).c_str(), BM_kernel_only, i)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("BM_outside_kernel/" + name).c_str(), BM_outside_kernel, i);
  }
}

[[maybe_unused]] const int registered = (register_all(), 0);

}  // namespace
