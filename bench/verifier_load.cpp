// The verifier under the load a pool puts on it, beside the bulk check at
// equal threads, in one run so that the ratios hold under the same
// conditions: CLIENTS closed-loop client threads, each sending one share
// and waiting for its answer before the next, against check_shares of 1000
// shares a call; then one share alone through a verifier with no delay
// against the single digest and its judgement on the calling thread.
// Rounds alternate the two; the ratios are taken within each round.
//
//   verifier_load [default|dram] [THREADS] [CLIENTS] [SECONDS] [ROUNDS]
//
// The default model is 4 layers, 256, 1024 (6 MiB, in L3); dram is 8 layers,
// 1024, 4096 (192 MiB).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_model.h"
#include "digest_calls.h"
#include "shares.h"
#include "verifier.h"

namespace {

using halvo_services::share;
using halvo_services::share_check;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct load_result {
  double rate;
  double p50_ms, p99_ms;
  double per_batch;
};

// One share at a time from each client, answered through an atomic the
// client waits on.
load_result closed_loop(const halvo_model &model, const std::vector<share> &shares, int threads,
                        int clients, double seconds) {
  halvo_services::verifier_options o;
  o.threads = threads;
  halvo_services::verifier v(model, o);
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  const auto t0 = clock_type::now();
  for (int c = 0; c < clients; c++) {
    running.emplace_back([&, c] {
      std::atomic<int> answered{0};
      for (size_t i = c; !stop.load(std::memory_order_relaxed); i = (i + clients) % shares.size()) {
        const auto t = clock_type::now();
        answered.store(0);
        v.submit(shares[i], 0, [&answered](std::span<const share_check> got, std::exception_ptr) {
          answered.store(
              got.size() == 1 && got[0].verdict == halvo_services::share_verdict::ok ? 1 : 2);
          answered.notify_one();
        });
        answered.wait(0);
        if (answered.load() != 1) std::abort();
        latencies[c].push_back(seconds_since(t) * 1e3);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread &t : running) t.join();
  const double spent = seconds_since(t0);
  std::vector<double> all;
  for (const auto &l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const uint64_t batches = v.batches();
  return {static_cast<double>(all.size()) / spent, all[all.size() / 2], all[all.size() * 99 / 100],
          static_cast<double>(v.shares_checked()) / batches};
}

double bulk_rate(const halvo_model &model, const std::vector<share> &shares, int threads,
                 double seconds) {
  std::vector<share_check> out(shares.size());
  size_t checked = 0;
  const auto t0 = clock_type::now();
  while (seconds_since(t0) < seconds) {
    halvo_services::check_shares(model, shares.data(), shares.size(), 0, nullptr, out.data(),
                                 threads);
    checked += shares.size();
  }
  return static_cast<double>(checked) / seconds_since(t0);
}

// Seconds a call: a lone share through a verifier with no delay, and the
// single digest with its judgement on the calling thread.
void lone_share(const halvo_model &model, const share &s, double seconds, double &through_verifier,
                double &single) {
  halvo_services::verifier_options o;
  o.max_delay = std::chrono::microseconds(0);
  halvo_services::verifier v(model, o);
  size_t calls = 0;
  auto t0 = clock_type::now();
  while (seconds_since(t0) < seconds) {
    std::atomic<int> answered{0};
    v.submit(s, 0, [&answered](std::span<const share_check>, std::exception_ptr) {
      answered.store(1);
      answered.notify_one();
    });
    answered.wait(0);
    calls++;
  }
  through_verifier = seconds_since(t0) / static_cast<double>(calls);
  calls = 0;
  t0 = clock_type::now();
  while (seconds_since(t0) < seconds) {
    unsigned char computed[32];
    halvo_services::single_digest(model, s.pair.seed, s.pair.nonce, computed);
    if (halvo_services::judge(computed, s.digest.data(), 0).verdict !=
        halvo_services::share_verdict::ok)
      std::abort();
    calls++;
  }
  single = seconds_since(t0) / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string which = argc > 1 ? argv[1] : "default";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 20;
  const double seconds = argc > 4 ? std::atof(argv[4]) : 2.0;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  const bench_shape shape =
      which == "dram" ? bench_shape{"dram", 8, 1024, 4096} : bench_shape{"default", 4, 256, 1024};
  const halvo_model model = make_bench_model(shape);
  std::vector<share> shares(1000);
  for (size_t i = 0; i < shares.size(); i++) {
    for (int b = 0; b < 32; b++) shares[i].pair.seed[b] = static_cast<unsigned char>(7 + b);
    shares[i].pair.nonce = static_cast<uint32_t>(i);
  }
  for (share &s : shares)
    halvo_services::single_digest(model, s.pair.seed, s.pair.nonce, s.digest.data());
  std::printf("%s model, %d threads, %d clients, %.1f s a part\n", shape.name, threads, clients,
              seconds);
  for (int r = 0; r < rounds; r++) {
    const load_result load = closed_loop(model, shares, threads, clients, seconds);
    const double bulk = bulk_rate(model, shares, threads, seconds);
    double lone = 0, single = 0;
    lone_share(model, shares[0], seconds / 2, lone, single);
    std::printf(
        "round %d: verifier %.0f/s (p50 %.2f ms, p99 %.2f ms, %.1f a batch), check_shares(1000) "
        "%.0f/s, ratio %.2f; lone share %.1f us, single %.1f us, ratio %.2f\n",
        r + 1, load.rate, load.p50_ms, load.p99_ms, load.per_batch, bulk, load.rate / bulk,
        lone * 1e6, single * 1e6, lone / single);
    std::fflush(stdout);
  }
}
