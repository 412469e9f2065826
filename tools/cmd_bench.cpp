/*
 * Times the two evaluators on one opened model and checks that their digests agree. measure_bench
 * does all the work and fills a bench_report, which bench_json and bench_text only read. run_bench
 * prints one of them, flushes it and then lets check_verdict turn a mismatch into a failure. The
 * checks come before the timings, and the timings before the last look at the model, so this order
 * must be kept. rates_of turns a timed run into the figures that both printers show.
 */
#include <memory>
#include <optional>
#include <string>

#include "bound_kernels.h"
#include "cli.h"
#include "evaluator.h"
#include "huge_pages.h"
#include "json_writer.h"
#include "madd_probe.h"
#include "model_io.h"
#include "output.h"
#include "throughput.h"

namespace halvo_tool {

namespace {

// The upper bound that parse_seconds is given for --seconds. It applies to each timed run, and
// measure_bench makes up to four of them.
constexpr double kMaxSeconds = 3600;
// The run of each probe that picks the fastest: long enough to settle,
// short beside the rest.
constexpr double kPickSeconds = 0.05;

// The numbers stay text until measure_bench parses them, so a bad value is met when the command
// runs. An empty expect stands for "not given".
struct bench_options {
  std::string model, threads, seconds = "2", expect;
  bool json = false;
  huge_pages pages = huge_pages::collapse;
};

// All three are per second. They are doubles because each is a digest rate multiplied by a
// per-digest amount.
struct rates {
  double digests, weight_bytes, multiply_adds;
};

// `per_pass` digests share each pass over the weights.
rates rates_of(const throughput &t, const halvo::model_shape &d, uint32_t per_pass) {
  // Weight bytes are divided by per_pass, since the digests of a batch share one read of the
  // weights, but multiply-adds are not, since each digest needs its own. At 1000 digests/s and
  // 6,000,000 weight bytes per digest, per_pass 1 gives 6e9 B/s, while per_pass 8 gives 7.5e8 B/s
  // with the multiply-adds unchanged.
  const double per_second = t.digests_per_second();
  return {per_second, per_second * static_cast<double>(weight_bytes_per_digest(d)) / per_pass,
          per_second * static_cast<double>(multiply_adds_per_digest(d))};
}

// What bench measured and checked, for either printer.
struct bench_report {
  // measure_bench fills this struct by position, so the order of the members is part of its
  // contract.
  std::string model;
  halvo::model_shape shape;
  uint64_t fingerprint;
  // Plain pointers, not copies: the names they point to must live as long as the report.
  const char *variant, *batched_kernel, *probe;
  std::optional<std::string> pages;  // page_size_name, where smaps is read
  int threads;
  // With one thread, multi and batched_multi are copies of the single-thread runs.
  throughput single, multi, batched_single, batched_multi;
  std::string xor_hex;
  std::optional<std::string> expected;
  bool given;  // the expected value came from --expect
  bool agree;  // the two evaluators gave the same digests

  // Peaks come only from the batched runs, because only those are handed the probe.
  double peak_single() const { return batched_single.peak; }
  double peak_multi() const { return batched_multi.peak; }
  // Without an expected value, agreement of the two evaluators is enough. verdict then says "none"
  // rather than "ok", and check_verdict does not fail.
  bool right() const { return agree && (!expected || *expected == xor_hex); }
  // Spelled as every --json verdict is: lower case.
  const char *verdict() const { return !right() ? "mismatch" : !expected ? "none" : "ok"; }
};

// How many times faster a is than b: 3000 digests/s over 1000 gives 3.00. Callers put the run
// expected to be faster first.
double ratio(const throughput &a, const throughput &b) {
  return a.digests_per_second() / b.digests_per_second();
}

// Gathers everything the printers need, so that neither of them measures or touches the model.
bench_report measure_bench(const bench_options &o) {
  // The options are parsed before the model is opened, so that a bad value is not reported only
  // after the work of opening and checking.
  const int threads = parse_threads(o.threads);
  const double seconds = parse_seconds("--seconds", o.seconds, kMaxSeconds);
  std::optional<std::string> expected;
  if (!o.expect.empty()) {
    // The value goes to bytes and back through hex_bytes, the function that also writes xor_hex.
    // right() can then compare the two as plain strings.
    const auto x = parse_hex_bytes<32>("--expect", o.expect);
    expected = hex_bytes(x.data(), x.size());
  }
  // h refers into m, so m must stay open until the last use of h, including pages_of.
  const open_model m(o.model, o.pages);
  const halvo_model &h = m.get();
  // --expect takes precedence even for the default model. The built-in value is used only when the
  // fingerprint matches, as the XOR of any other model would differ from it.
  if (!expected && h.fingerprint == kDefaultModelFingerprint) expected = kDefaultModelCheckXor;

  // The checks run first: they also bring the weights into memory before
  // anything is timed. The batched evaluator must give halvo_eval's digests.
  const auto x = check_xor(h, threads, evaluator::batched);
  // x holds the batched evaluator's XOR, and that is the value reported. If the evaluators
  // disagree, the single evaluator's value is not kept.
  const bool agree = x == check_xor(h, threads, evaluator::single);
  // Runs without a probe, used for the single evaluator only, which is why its lines show no share
  // of the peak.
  const auto timed = [&](int n, evaluator how) { return measure_throughput(h, n, seconds, how); };
  const throughput single = timed(1, evaluator::single);
  // A second run on one thread would only add noise and time. Copying the first makes the scaling
  // exactly 1.00.
  const throughput multi = threads == 1 ? single : timed(threads, evaluator::single);
  // The batched evaluator in turns with the fastest probe.
  const madd_probe &probe = fastest_probe(kPickSeconds);
  // The probe is passed into the measurement rather than timed apart, so that digests and peak are
  // taken under the same conditions. The peak comes back in the result.
  const throughput batched_single =
      measure_throughput(h, 1, seconds, evaluator::batched, probe.run);
  const throughput batched_multi =
      threads == 1 ? batched_single
                   : measure_throughput(h, threads, seconds, evaluator::batched, probe.run);
  // Placed after the last timed run, so that it covers the checks and all the timings before a
  // report is built from them.
  m.check_unchanged();
  // Read while m still holds the mapping.
  const std::optional<mapping_pages> pages = pages_of(h);
  // Positional initialisation in the member order of bench_report. The three names share a type,
  // as do the four throughputs, so two of them swapped would still compile and be reported under
  // the wrong label.
  return {o.model,
          m.shape(),
          h.fingerprint,
          row_variant(),
          batch_variant(),
          probe.name,
          pages ? std::optional(page_size_name(*pages)) : std::nullopt,
          threads,
          single,
          multi,
          batched_single,
          batched_multi,
          hex_bytes(x.data(), x.size()),
          expected,
          !o.expect.empty(),
          agree};
}

// One timed run. `peak`, when not 0, is the probe's multiply-adds per
// second on as many threads, for the share of it the run reached.
std::string json_run(const throughput &t, const halvo::model_shape &d, uint32_t per_pass,
                     double peak = 0) {
  // per_pass must match the evaluator that made t: 1 for the single one, kBatch for the batched
  // one. Otherwise the weight bytes are off by that factor.
  const rates r = rates_of(t, d, per_pass);
  json_object j;
  j.add("threads", t.threads)
      .add("digests", t.digests)
      .add("seconds", t.seconds, "%.3f")
      .add("digests_per_second", r.digests, "%.1f")
      .add("weight_bytes_per_second", r.weight_bytes, "%.4g")
      .add("multiply_adds_per_second", r.multiply_adds, "%.4g");
  // The member is left out when there is no peak, which also avoids dividing by 0. A run of 3e10
  // multiply-adds/s beside a peak of 4e10 gives 0.750.
  if (peak > 0) j.add("of_peak", r.multiply_adds / peak, "%.3f");
  return j.text();
}

// The text counterpart of json_run, built on the same rates, so the two outputs differ only in
// rounding and units.
std::string text_run(const throughput &t, const halvo::model_shape &d, uint32_t per_pass,
                     double peak = 0) {
  const rates r = rates_of(t, d, per_pass);
  const std::string who = std::to_string(t.threads) + (t.threads == 1 ? " thread" : " threads");
  // The first field is padded to 12 characters and followed by a space, so the figures start in
  // the same column as the values after bench_text's labels.
  std::string s =
      format("%-12s %s digests/s, %sB/s of weights, %s multiply-adds/s", who.c_str(),
             si(r.digests).c_str(), si(r.weight_bytes).c_str(), si(r.multiply_adds).c_str());
  if (peak > 0) s += format(", %.2f of peak", r.multiply_adds / peak);
  return s + "\n";
}

// The inner objects are built first and put in as finished JSON with raw. "multi" is present even
// for one thread, so a reader finds the same keys whatever --threads was.
std::string bench_json(const bench_report &b) {
  const halvo::model_shape &d = b.shape;
  const json_object peak = json_object()
                               .add("probe", b.probe)
                               .add("single", b.peak_single(), "%.4g")
                               .add("multi", b.peak_multi(), "%.4g")
                               .add("threads", b.threads);
  // These runs use kBatch for per_pass and carry their peaks, unlike the outer "single" and
  // "multi" runs. The scaling compares thread counts, while the speed-ups compare evaluators on
  // the same number of threads.
  const json_object batched =
      json_object()
          .add("batch_size", kBatch)
          .break_line("  ")
          .raw("single", json_run(b.batched_single, d, kBatch, b.peak_single()))
          .break_line("  ")
          .raw("multi", json_run(b.batched_multi, d, kBatch, b.peak_multi()))
          .break_line("  ")
          .add("scaling", ratio(b.batched_multi, b.batched_single), "%.2f")
          .add("speedup_single", ratio(b.batched_single, b.single), "%.2f")
          .add("speedup_multi", ratio(b.batched_multi, b.multi), "%.2f");
  // The verdict is part of the report, so a JSON reader can tell a mismatch without the message of
  // the failure that follows.
  const json_object check = json_object()
                                .add("nonces", kCheckNonces)
                                .add("seed", std::string(64, '0'))
                                .add("xor", b.xor_hex)
                                .add("expected", b.expected)
                                .add("evaluators_agree", b.agree)
                                .add("result", b.verdict());
  return json_object()
      .add("model", b.model)
      .add("layers", d.layers)
      .add("dim", d.dim)
      .add("hidden", d.hidden)
      .add("fingerprint", hex_u64(b.fingerprint))
      .add("variant", b.variant)
      .add("batched_kernel", b.batched_kernel)
      .add("page_size", b.pages)
      .break_line()
      .raw("peak", peak.text())
      .break_line()
      .raw("single", json_run(b.single, d, 1))
      .break_line()
      .raw("multi", json_run(b.multi, d, 1))
      .break_line()
      .add("scaling", ratio(b.multi, b.single), "%.2f")
      .break_line()
      .raw("batched", batched.text())
      .break_line()
      .raw("check", check.text())
      .line();
}

// Lines and clauses for the parallel run appear only with more than one thread, as they would
// repeat the first. Clauses that end a line leave the newline to the next format string, which is
// why some of those begin with one.
std::string bench_text(const bench_report &b) {
  const halvo::model_shape &d = b.shape;
  const bool several = b.threads > 1;
  std::string s =
      format("model        %s: %d layers, dim %d, hidden %d, fingerprint %s\n", b.model.c_str(),
             d.layers, d.dim, d.hidden, hex_u64(b.fingerprint).c_str());
  s += format("variant      %s; batched kernel %s; pages %s\n", b.variant, b.batched_kernel,
              b.pages ? b.pages->c_str() : "unknown");
  s += format("peak         %s, register-only: %s multiply-adds/s on 1 thread", b.probe,
              si(b.peak_single()).c_str());
  if (several) s += format(", %s on %d threads", si(b.peak_multi()).c_str(), b.threads);
  s += "\nsingle       one nonce per pass over the weights, as hash and verify evaluate\n";
  s += text_run(b.single, d, 1);
  if (several) s += text_run(b.multi, d, 1);
  s += format("scaling      %.2fx on %d threads\n", ratio(b.multi, b.single), b.threads);
  s += format("batched      %u nonces per pass over the weights, as search evaluates\n", kBatch);
  s += text_run(b.batched_single, d, kBatch, b.peak_single());
  if (several) s += text_run(b.batched_multi, d, kBatch, b.peak_multi());
  s += format("scaling      %.2fx on %d threads\n", ratio(b.batched_multi, b.batched_single),
              b.threads);
  s += format("speed-up     batched over single: %.2fx on 1 thread",
              ratio(b.batched_single, b.single));
  if (several) s += format(", %.2fx on %d threads", ratio(b.batched_multi, b.multi), b.threads);
  // The last nonce is printed, not the count: 1024 nonces are shown as 0 to 1023.
  s += format("\ncheck        xor of the digests of nonces 0 to %u, zero seed: %s\n",
              kCheckNonces - 1, b.xor_hex.c_str());
  // Disagreement is tested first, because then the XOR is in doubt whatever it is compared with.
  // The test for a missing reference must come before b.expected is dereferenced.
  if (!b.agree)
    s += "             MISMATCH: the batched digests differ from halvo_eval's\n";
  else if (!b.expected)
    s += "             no reference for this model; pass --expect HEX to compare\n";
  else if (*b.expected == b.xor_hex)
    s += format("             OK: matches the %s\n",
                b.given ? "expected value" : "reference for the default model");
  else
    s += format("             MISMATCH: expected %s\n", b.expected->c_str());
  return s;
}

// A MISMATCH is a failure, worded for where the wrong value may lie.
void check_verdict(const bench_report &b) {
  // Tested before the expected value, as in bench_text, so that the failure and the printed report
  // name the same cause.
  if (!b.agree)
    throw failure("MISMATCH: the digests are wrong; this build or this machine is broken");
  if (!b.right() && b.given)
    throw failure(
        "MISMATCH: the check XOR differs from the value given with --expect; if that "
        "value is right, this build or this machine is broken (both evaluators give " +
        b.xor_hex + ")");
  // Only a difference from the built-in reference gets here: the evaluators agree and no value was
  // given with --expect.
  if (!b.right())
    throw failure("MISMATCH: the digests are wrong; this build or this machine is broken");
}

// Returns 0 only for a run that is right or has no reference. A mismatch leaves as an exception
// from check_verdict.
int run_bench(const bench_options &o) {
  const bench_report b = measure_bench(o);
  standard_output().put(o.json ? bench_json(b) : bench_text(b));
  // The report of a MISMATCH is printed before the failure.
  standard_output().flush();
  check_verdict(b);
  return 0;
}

}  // namespace

// The options are bound to fields of *o, which parsing fills after this function has returned. The
// returned action shares ownership of o, which keeps those fields alive until it runs.
command add_bench(cli_command program) {
  auto o = std::make_shared<bench_options>();
  const cli_command sub =
      program.add_subcommand("bench", "Measure digests per second and self-check the digests");
  add_model_option(sub, o->model);
  add_threads_option(sub, o->threads, "Threads for the parallel run");
  // Without the option, the value comes from the initialiser in bench_options. The default shown
  // here must be changed together with it.
  sub.add_option("--seconds", o->seconds, "Length of each timed run")
      .type_name("S")
      .default_str("2");
  sub.add_option("--expect", o->expect, "The check XOR to compare with, 64 hex digits")
      .type_name("HEX");
  sub.add_flag("--json", o->json, "Print JSON");
  add_huge_pages_option(sub, o->pages);
  sub.footer(wrap(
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
