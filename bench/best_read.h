// A case's rate beside the best read of the same bytes, measured in the same
// case: between runs of the work, each read probe reads the bytes the
// work reads, so that both see the same state of a shared, noisy machine.
// The case's time is the work's alone (UseManualTime). It reports each
// probe's rate, summed over the threads, and of_best_read, the work's rate
// over the fastest probe's, averaged over them: per iteration, the fastest
// probe's time over the work's, and of those the median, so that a run
// that lost its processor to another program, on either side, does not
// move it.
#ifndef HALVO_BENCH_BEST_READ_H
#define HALVO_BENCH_BEST_READ_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "read_probe.h"

// Runs work() `reps` times per iteration, enough for the clock's overhead
// not to count; returns reps.
template <class Work>
size_t against_best_read(benchmark::State &state, const void *data, size_t bytes, Work &&work) {
  using clock = std::chrono::steady_clock;
  const size_t reps = std::max<size_t>(1, (size_t{1} << 20) / std::max<size_t>(bytes, 1));
  const std::span<const read_probe> probes = read_probes();
  std::vector<double> probe_s(probes.size()), ratios;
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (size_t i = 0; i < reps; i++) work();
    const double t = std::chrono::duration<double>(clock::now() - t0).count();
    state.SetIterationTime(t);
    double best = 0;
    for (size_t p = 0; p < probes.size(); p++) {
      const auto t1 = clock::now();
      for (size_t i = 0; i < reps; i++) benchmark::DoNotOptimize(probes[p].read(data, bytes));
      const double tp = std::chrono::duration<double>(clock::now() - t1).count();
      probe_s[p] += tp;
      best = p == 0 ? tp : std::min(best, tp);
    }
    ratios.push_back(best / t);
  }
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(reps * bytes);
  state.SetBytesProcessed(static_cast<int64_t>(total));
  for (size_t p = 0; p < probes.size(); p++)
    state.counters[std::string(probes[p].name) + "/s"] = benchmark::Counter(
        total / probe_s[p], benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
  double median = 0;
  if (!ratios.empty()) {
    const auto mid = ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2);
    std::nth_element(ratios.begin(), mid, ratios.end());
    median = *mid;
  }
  state.counters["of_best_read"] = benchmark::Counter(median, benchmark::Counter::kAvgThreads);
  return reps;
}

#endif
