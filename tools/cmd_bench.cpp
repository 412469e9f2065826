#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "kernels/variants.h"
#include "madd_probe.h"
#include "model_io.h"
#include "output.h"
#include "runs.h"

namespace halvo_tool {

namespace {

constexpr double kMaxSeconds = 3600;
// The run of each probe that picks the fastest: long enough to settle,
// short beside the rest.
constexpr double kPickSeconds = 0.05;

struct bench_options {
  std::string model, threads, seconds = "2", expect;
  bool json = false;
};

struct rates {
  double digests, weight_bytes, multiply_adds;
};

// `per_pass` digests share each pass over the weights.
rates rates_of(const throughput &t, const halvo::model_shape &d, uint32_t per_pass) {
  const double per_second = t.digests_per_second();
  return {per_second, per_second * static_cast<double>(weight_bytes_per_digest(d)) / per_pass,
          per_second * static_cast<double>(multiply_adds_per_digest(d))};
}

// `peak`, when not 0, is the probe's multiply-adds per second on as many
// threads, for the share of it the run reached.
std::string json_run(const throughput &t, const halvo::model_shape &d, uint32_t per_pass,
                     double peak = 0) {
  const rates r = rates_of(t, d, per_pass);
  char buf[360];
  const int n = std::snprintf(
      buf, sizeof buf,
      "{\"threads\": %d, \"digests\": %llu, \"seconds\": %.3f, \"digests_per_second\": "
      "%.1f, \"weight_bytes_per_second\": %.4g, \"multiply_adds_per_second\": %.4g",
      t.threads, static_cast<unsigned long long>(t.digests), t.seconds, r.digests, r.weight_bytes,
      r.multiply_adds);
  if (peak > 0)
    std::snprintf(buf + n, sizeof buf - n, ", \"of_peak\": %.3f}", r.multiply_adds / peak);
  else
    std::snprintf(buf + n, sizeof buf - n, "}");
  return buf;
}

std::string text_run(const throughput &t, const halvo::model_shape &d, uint32_t per_pass,
                     double peak = 0) {
  const rates r = rates_of(t, d, per_pass);
  const std::string who = std::to_string(t.threads) + (t.threads == 1 ? " thread" : " threads");
  char buf[240];
  const int n = std::snprintf(
      buf, sizeof buf, "%-12s %s digests/s, %sB/s of weights, %s multiply-adds/s", who.c_str(),
      si(r.digests).c_str(), si(r.weight_bytes).c_str(), si(r.multiply_adds).c_str());
  if (peak > 0) std::snprintf(buf + n, sizeof buf - n, ", %.2f of peak", r.multiply_adds / peak);
  return buf;
}

int run_bench(const bench_options &o) {
  const int threads = parse_threads(o.threads);
  const double seconds = parse_seconds("--seconds", o.seconds, kMaxSeconds);
  std::optional<std::string> expected;
  if (!o.expect.empty()) {
    const auto x = parse_hex_bytes<32>("--expect", o.expect);
    expected = hex_bytes(x.data(), x.size());
  }
  const open_model m(o.model);
  const halvo_model &h = m.get();
  const halvo::model_shape d = m.shape();
  if (!expected && h.fingerprint == kDefaultModelFingerprint) expected = kDefaultModelCheckXor;

  // The checks run first: they also bring the weights into memory before
  // anything is timed. The batched evaluator must give halvo_eval's digests.
  const auto x = check_xor(h, threads, evaluator::batched);
  const bool agree = x == check_xor(h, threads, evaluator::single);
  const std::string xor_hex = hex_bytes(x.data(), x.size());
  const auto timed = [&](int n, evaluator how) { return measure_throughput(h, n, seconds, how); };
  const throughput single = timed(1, evaluator::single);
  const throughput multi = threads == 1 ? single : timed(threads, evaluator::single);
  // The batched evaluator in turns with the fastest probe.
  const madd_probe &probe = fastest_probe(kPickSeconds);
  const throughput batched_single =
      measure_throughput(h, 1, seconds, evaluator::batched, probe.run);
  const throughput batched_multi =
      threads == 1 ? batched_single
                   : measure_throughput(h, threads, seconds, evaluator::batched, probe.run);
  const double peak_single = batched_single.peak, peak_multi = batched_multi.peak;
  const auto ratio = [](const throughput &a, const throughput &b) {
    return a.digests_per_second() / b.digests_per_second();
  };
  const double scaling = ratio(multi, single),
               batched_scaling = ratio(batched_multi, batched_single);
  const char *batched_kernel = halvo::bound_batch_kernel().name;
  m.check_unchanged();
  const bool right = agree && (!expected || *expected == xor_hex);
  const char *verdict = !right ? "MISMATCH" : !expected ? "none" : "OK";

  if (o.json) {
    std::printf(
        "{\"model\": %s, \"layers\": %d, \"dim\": %d, \"hidden\": %d, \"fingerprint\": "
        "\"%s\", \"variant\": \"%s\", \"batched_kernel\": \"%s\",\n",
        json_string(o.model).c_str(), h.layers, h.dim, h.hidden, hex_u64(h.fingerprint).c_str(),
        halvo::variant_name(), batched_kernel);
    std::printf(
        " \"peak\": {\"probe\": \"%s\", \"single\": %.4g, \"multi\": %.4g, \"threads\": %d},\n",
        probe.name, peak_single, peak_multi, threads);
    std::printf(" \"single\": %s,\n \"multi\": %s,\n \"scaling\": %.2f,\n",
                json_run(single, d, 1).c_str(), json_run(multi, d, 1).c_str(), scaling);
    std::printf(
        " \"batched\": {\"batch_size\": %u,\n  \"single\": %s,\n  \"multi\": %s,\n  "
        "\"scaling\": %.2f, \"speedup_single\": %.2f, \"speedup_multi\": %.2f},\n",
        kBatch, json_run(batched_single, d, kBatch, peak_single).c_str(),
        json_run(batched_multi, d, kBatch, peak_multi).c_str(), batched_scaling,
        ratio(batched_single, single), ratio(batched_multi, multi));
    std::printf(
        " \"check\": {\"nonces\": %u, \"seed\": \"%s\", \"xor\": \"%s\", \"expected\": %s, "
        "\"evaluators_agree\": %s, \"result\": \"%s\"}}\n",
        kCheckNonces, std::string(64, '0').c_str(), xor_hex.c_str(),
        expected ? json_string(*expected).c_str() : "null", agree ? "true" : "false", verdict);
  } else {
    std::printf("model        %s: %d layers, dim %d, hidden %d, fingerprint %s\n", o.model.c_str(),
                h.layers, h.dim, h.hidden, hex_u64(h.fingerprint).c_str());
    std::printf("variant      %s; batched kernel %s\n", halvo::variant_name(), batched_kernel);
    std::printf("peak         %s, register-only: %s multiply-adds/s on 1 thread", probe.name,
                si(peak_single).c_str());
    if (threads > 1) std::printf(", %s on %d threads", si(peak_multi).c_str(), threads);
    std::printf("\n");
    std::printf("single       one nonce per pass over the weights, as hash and verify evaluate\n");
    std::printf("%s\n", text_run(single, d, 1).c_str());
    if (threads > 1) std::printf("%s\n", text_run(multi, d, 1).c_str());
    std::printf("scaling      %.2fx on %d threads\n", scaling, threads);
    std::printf("batched      %u nonces per pass over the weights, as search evaluates\n", kBatch);
    std::printf("%s\n", text_run(batched_single, d, kBatch, peak_single).c_str());
    if (threads > 1) std::printf("%s\n", text_run(batched_multi, d, kBatch, peak_multi).c_str());
    std::printf("scaling      %.2fx on %d threads\n", batched_scaling, threads);
    std::printf("speed-up     batched over single: %.2fx on 1 thread",
                ratio(batched_single, single));
    if (threads > 1) std::printf(", %.2fx on %d threads", ratio(batched_multi, multi), threads);
    std::printf("\n");
    std::printf("check        xor of the digests of nonces 0 to %u, zero seed: %s\n",
                kCheckNonces - 1, xor_hex.c_str());
    if (!agree)
      std::printf("             MISMATCH: the batched digests differ from halvo_eval's\n");
    else if (!expected)
      std::printf("             no reference for this model; pass --expect HEX to compare\n");
    else if (*expected == xor_hex)
      std::printf("             OK: matches the %s\n",
                  o.expect.empty() ? "reference for the default model" : "expected value");
    else
      std::printf("             MISMATCH: expected %s\n", expected->c_str());
  }
  if (!agree)
    throw failure("MISMATCH: the digests are wrong; this build or this machine is broken");
  if (!right && !o.expect.empty())
    throw failure(
        "MISMATCH: the check XOR differs from the value given with --expect; if that "
        "value is right, this build or this machine is broken (both evaluators give " +
        xor_hex + ")");
  if (!right)
    throw failure("MISMATCH: the digests are wrong; this build or this machine is broken");
  return 0;
}

}  // namespace

command add_bench(CLI::App &app) {
  auto o = std::make_shared<bench_options>();
  CLI::App *sub =
      app.add_subcommand("bench", "Measure digests per second and self-check the digests");
  add_model_option(*sub, o->model);
  add_threads_option(*sub, o->threads, "Threads for the parallel run");
  sub->add_option("--seconds", o->seconds, "Length of each timed run")
      ->type_name("S")
      ->default_str("2");
  sub->add_option("--expect", o->expect, "The check XOR to compare with, 64 hex digits")
      ->type_name("HEX");
  sub->add_flag("--json", o->json, "Print JSON");
  sub->footer(wrap(
      "Times one thread, then T threads on the same open model, first with one digest per pass "
      "over the weights (halvo_eval, as hash and verify evaluate), then with the batched "
      "evaluator that search uses, and reports digests, weight bytes read and int16 "
      "multiply-adds per second, the scaling between the thread counts and the speed-up of the "
      "batched evaluator, whose multiply-adds per second are set beside the processor's peak: "
      "the fastest register-only multiply-add probe it runs, run on each thread after each "
      "batch for a sixteenth of the batch's time, so that both meet the same load. The "
      "self-check XORs the digests of nonces 0 to 1023 under the all-zero "
      "seed, which gives the same value for any number of threads, and requires both evaluators "
      "to give the same digests. For the default model (halvo gen "
      "models/default.hlvo --layers 4 --dim 256 --hidden 1024 --seed 0) it is compared with the "
      "reference built into this program, otherwise with --expect when given; a MISMATCH means "
      "wrong digests from a broken build or broken hardware and gives exit status 1."));
  return {sub, [o] { return run_bench(*o); }};
}

}  // namespace halvo_tool
