// The probe table and its timing. Built for the x86-64 baseline: it only
// picks which probes run, from the library's own reading of the processor.
#include "madd_probe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <thread>
#include <vector>

#include "kernels/variants.h"

uint64_t madd_baseline(uint64_t, uint64_t *);
uint64_t madd_add_baseline(uint64_t, uint64_t *);
uint64_t madd_avx2(uint64_t, uint64_t *);
uint64_t madd_add_avx2(uint64_t, uint64_t *);
uint64_t madd_x86_64_v4(uint64_t, uint64_t *);
uint64_t madd_add_x86_64_v4(uint64_t, uint64_t *);
uint64_t dpwssd512_avx512_vnni(uint64_t, uint64_t *);
uint64_t dpwssd256_avx512_vnni(uint64_t, uint64_t *);
uint64_t dpwssd128_avx512_vnni(uint64_t, uint64_t *);
uint64_t dpwssd256_avx_vnni(uint64_t, uint64_t *);

namespace {

std::vector<madd_probe> make_probes() {
  const halvo::cpu_features f = halvo::features_of(halvo::read_cpu_words());
  const auto when = [](bool has, probe_fn run) { return has ? run : nullptr; };
  return {
      {"pmaddwd/128", madd_baseline, false},
      {"pmaddwd+paddd/128", madd_add_baseline, true},
      {"vpmaddwd/256", when(f.avx2, madd_avx2), false},
      {"vpmaddwd+vpaddd/256", when(f.avx2, madd_add_avx2), true},
      {"vpmaddwd/512", when(f.x86_64_v4, madd_x86_64_v4), false},
      {"vpmaddwd+vpaddd/512", when(f.x86_64_v4, madd_add_x86_64_v4), true},
      {"vpdpwssd/512", when(f.avx512_vnni, dpwssd512_avx512_vnni), true},
      {"vpdpwssd/256", when(f.avx512_vnni, dpwssd256_avx512_vnni), true},
      {"vpdpwssd/128", when(f.avx512_vnni, dpwssd128_avx512_vnni), true},
      {"vpdpwssd-vex/256", when(f.avx_vnni, dpwssd256_avx_vnni), true},
  };
}

}  // namespace

std::span<const madd_probe> madd_probes() {
  static const std::vector<madd_probe> probes = make_probes();
  return probes;
}

// Each thread runs rounds of 2^14 until the time is up, and the rate is the
// sum of theirs.
double probe_rate(const madd_probe &p, int threads, double seconds) {
  using clock = std::chrono::steady_clock;
  std::atomic<uint64_t> total{0}, sink{0};
  const auto start = clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&] {
      uint64_t done = 0, keep = 0;
      while (clock::now() < until) keep ^= p.run(uint64_t{1} << 14, &done);
      total += done;
      sink ^= keep;
    });
  }
  for (std::thread &t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

const madd_probe &fastest_probe(double seconds) {
  // Each probe's best of three turns, taken in rounds, so that a turn
  // slowed by other work does not hand the choice to a slower probe.
  constexpr int kRounds = 3;
  const std::span<const madd_probe> probes = madd_probes();
  std::vector<double> rates(probes.size(), 0.0);
  for (int round = 0; round < kRounds; round++)
    for (size_t i = 0; i < probes.size(); i++)
      if (probes[i].run != nullptr && probes[i].roofline)
        rates[i] = std::max(rates[i], probe_rate(probes[i], 1, seconds / kRounds));
  // The baseline pair always runs.
  return probes[static_cast<size_t>(std::max_element(rates.begin(), rates.end()) - rates.begin())];
}
