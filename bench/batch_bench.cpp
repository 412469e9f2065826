// The batched evaluator beside halvo_eval on a medium model (in L3) and a
// large one (in DRAM), on one thread and on all: digests per second of each,
// the batch size swept, and every batched kernel this processor runs, its
// multiply-adds per second beside the register-only probes of each
// multiply-add instruction the processor has (the compute roofline; those
// it lacks are named as not run), all in one run so that their ratios hold
// under the same conditions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bench_model.h"
#include "cores.h"
#include "eval/eval.h"
#include "halvo.h"
#include "kernels/variants.h"
#include "madd_probe.h"

namespace {

constexpr bench_shape kShapes[] = {
    {"medium", 4, 256, 1024},
    {"large", 8, 1024, 4096},
};

const halvo_model &model(int which) {
  static halvo_model models[std::size(kShapes)] = {};
  static std::once_flag made[std::size(kShapes)];
  std::call_once(made[which], [which] { models[which] = make_bench_model(kShapes[which]); });
  return models[which];
}

double multiply_adds_per_digest(const halvo_model &m) {
  return 3.0 * m.layers * m.dim * m.hidden;
}

void set_digest_rate(benchmark::State &state, const halvo_model &m, int64_t digests) {
  state.counters["digests/s"] =
      benchmark::Counter(static_cast<double>(digests), benchmark::Counter::kIsRate);
  state.counters["madd/s"] = benchmark::Counter(
      static_cast<double>(digests) * multiply_adds_per_digest(m), benchmark::Counter::kIsRate);
}

// Each thread keeps to nonces of its own.
uint32_t first_nonce(const benchmark::State &state) {
  return static_cast<uint32_t>(state.thread_index()) << 24;
}

void BM_single(benchmark::State &state, int which) {
  const halvo_model &m = model(which);
  const unsigned char seed[32] = {1, 2, 3};
  unsigned char digest[32];
  uint32_t nonce = first_nonce(state);
  for (auto _ : state) {
    halvo_eval(&m, seed, nonce++, digest);
    benchmark::DoNotOptimize(digest);
  }
  set_digest_rate(state, m, state.iterations());
}

void run_batched(benchmark::State &state, const halvo_model &m,
                 const halvo::batch_kernel_entry &kernel, int32_t batch) {
  const unsigned char seed[32] = {1, 2, 3};
  std::vector<unsigned char> digests(32 * static_cast<size_t>(batch));
  halvo::workspace ws(m, batch);
  uint32_t nonce = first_nonce(state);
  for (auto _ : state) {
    halvo::batched_eval(m, seed, nonce, static_cast<uint32_t>(batch), digests.data(), kernel, batch,
                        ws);
    nonce += static_cast<uint32_t>(batch);
    benchmark::DoNotOptimize(digests.data());
  }
  state.counters["batch"] = batch;
  set_digest_rate(state, m, state.iterations() * batch);
}

void BM_batched(benchmark::State &state, int which) {
  run_batched(state, model(which), halvo::bound_batch_kernel(), halvo::batch_size);
}

void BM_batch_size(benchmark::State &state, int which) {
  run_batched(state, model(which), halvo::bound_batch_kernel(),
              static_cast<int32_t>(state.range(0)));
}

// The kernel's share of a batch: its three calls per layer on the model's
// weights, over inputs of +1/-1 in the pair-interleaved layout, as the
// evaluator lays them out.
void BM_batched_kernel(benchmark::State &state, int which, halvo::batch_matvec_fn kernel) {
  const halvo_model &m = model(which);
  const int32_t width = halvo::batch_size;
  halvo::workspace ws(m, width);
  const size_t n = m.dim, h = m.hidden, k = static_cast<size_t>(width), matrix = n * h;
  for (size_t i = 0; i < n / 2 * k; i++) ws.x[i] = (i * 2654435761u >> 7 & 1) ? 0x00010001 : -1;
  for (size_t i = 0; i < (h + 1) / 2 * k; i++)
    ws.z[i] = (i * 2654435761u >> 9 & 1) ? 0x0001ffff : 0x00010001;
  // Whole matrices' sums, where the evaluator holds pieces of the hidden
  // layer's.
  std::vector<int32_t> y(std::max(n, h) * k);
  for (auto _ : state) {
    for (int32_t l = 0; l < m.layers; l++) {
      const int16_t *w = m.weights + 3 * matrix * l;
      kernel(w, ws.x, y.data(), m.hidden, m.dim, width);
      kernel(w + matrix, ws.x, y.data(), m.hidden, m.dim, width);
      kernel(w + 2 * matrix, ws.z, y.data(), m.dim, m.hidden, width);
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["madd/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * k * multiply_adds_per_digest(m),
                         benchmark::Counter::kIsRate);
}

// The host's fastest roofline probe, picked once.
const madd_probe &best_probe() {
  static const madd_probe &best = fastest_probe(0.05);
  return best;
}

// The batched evaluator's share of the peak: each iteration runs one batch
// and then the fastest roofline probe, each timed apart, so that both meet
// the same load. On a shared host the probe's own rate moves by a quarter
// within seconds; ratios of runs timed apart move with it.
void run_of_peak(benchmark::State &state, int which, int32_t width) {
  using clock = std::chrono::steady_clock;
  const halvo_model &m = model(which);
  const probe_fn probe = best_probe().run;
  const unsigned char seed[32] = {1, 2, 3};
  std::vector<unsigned char> digests(32 * static_cast<size_t>(width));
  halvo::workspace ws(m, width);
  uint32_t nonce = first_nonce(state);
  uint64_t probe_adds = 0;
  double batched_seconds = 0, probe_seconds = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    halvo::batched_eval(m, seed, nonce, static_cast<uint32_t>(width), digests.data(),
                        halvo::bound_batch_kernel(), width, ws);
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(probe(1 << 16, &probe_adds));
    const auto t2 = clock::now();
    batched_seconds += std::chrono::duration<double>(t1 - t0).count();
    probe_seconds += std::chrono::duration<double>(t2 - t1).count();
    nonce += static_cast<uint32_t>(width);
    benchmark::DoNotOptimize(digests.data());
  }
  const double batched = static_cast<double>(state.iterations()) * width *
                         multiply_adds_per_digest(m) / batched_seconds,
               peak = static_cast<double>(probe_adds) / probe_seconds;
  state.SetLabel(best_probe().name);
  state.counters["of_peak"] = benchmark::Counter(batched / peak, benchmark::Counter::kAvgThreads);
  state.counters["madd/s"] = benchmark::Counter(batched, benchmark::Counter::kAvgThreads);
  state.counters["peak"] = benchmark::Counter(peak, benchmark::Counter::kAvgThreads);
}

void BM_of_peak(benchmark::State &state, int which) {
  run_of_peak(state, which, halvo::batch_size);
}

// The same at other evaluations per pass.
void BM_of_peak_width(benchmark::State &state, int which) {
  run_of_peak(state, which, static_cast<int32_t>(state.range(0)));
}

void run_probe(benchmark::State &state, probe_fn probe) {
  uint64_t multiply_adds = 0;
  for (auto _ : state) benchmark::DoNotOptimize(probe(1 << 16, &multiply_adds));
  state.counters["madd/s"] =
      benchmark::Counter(static_cast<double>(multiply_adds), benchmark::Counter::kIsRate);
}

int register_all() {
  const int all = halvo_services::available_cores();
  std::vector<benchmark::internal::Benchmark *> made;
  for (const madd_probe &p : madd_probes()) {
    if (p.run == nullptr) {
      std::printf("probe %s not run: this processor lacks the instruction set\n", p.name);
      continue;
    }
    made.push_back(
        benchmark::RegisterBenchmark((std::string("probe/") + p.name).c_str(), run_probe, p.run));
  }
  const halvo::cpu_words words = halvo::read_cpu_words();
  for (int i = 0; i < static_cast<int>(std::size(kShapes)); i++) {
    const std::string name = kShapes[i].name;
    made.push_back(benchmark::RegisterBenchmark(("single/" + name).c_str(), BM_single, i));
    made.push_back(benchmark::RegisterBenchmark(("batched/" + name).c_str(), BM_batched, i));
    made.push_back(benchmark::RegisterBenchmark(("of_peak/" + name).c_str(), BM_of_peak, i));
    made.push_back(
        benchmark::RegisterBenchmark(("of_peak_width/" + name).c_str(), BM_of_peak_width, i)
            ->ArgsProduct({{32, 128, 256}}));
    for (const halvo::kernel_set &b : halvo::kernel_sets())
      if (halvo::passes(words, b.id))
        made.push_back(
            benchmark::RegisterBenchmark(("batched_kernel/" + name + "/" + b.name).c_str(),
                                         BM_batched_kernel, i, b.batched.kernel));
    made.push_back(benchmark::RegisterBenchmark(("batch_size/" + name).c_str(), BM_batch_size, i)
                       ->ArgsProduct({{16, 32, 64, 128, 256}}));
  }
  for (auto *b : made) {
    b->Threads(1);
    if (all > 1) b->Threads(all);
    b->UseRealTime();
  }
  return 0;
}

[[maybe_unused]] const int registered = register_all();

}  // namespace
