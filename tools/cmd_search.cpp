#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "model_io.h"
#include "output.h"
#include "runs.h"

namespace halvo_tool {

namespace {

struct search_options {
  std::string model, seed, zero_bits, start = "0", threads;
};

std::string progress_text(uint64_t tried, double seconds, int zero_bits) {
  const double rate = seconds > 0 ? static_cast<double>(tried) / seconds : 0;
  std::string s = si(static_cast<double>(tried)) + " nonces tried, " + si(rate) + " digests/s";
  if (rate > 0)
    s += ", 2^" + std::to_string(zero_bits) + " expected in about " +
         duration(std::ldexp(1.0, zero_bits) / rate);
  return s + " (" + duration(seconds) + " so far)";
}

int search_command(const search_options &o) {
  search_request req{};
  req.seed = parse_hex_bytes<32>("--seed", o.seed);
  req.zero_bits = static_cast<int>(parse_unsigned("--zero-bits", o.zero_bits, 0, 256));
  req.start = static_cast<uint32_t>(parse_unsigned("--start", o.start, 0, UINT32_MAX));
  req.threads = parse_threads(o.threads);
  const open_model m(o.model);
  req.model = &m.get();

  catch_interrupts();
  const bool show = stderr_is_terminal();
  progress_line progress;
  const search_result r = run_search(req, [&](uint64_t tried, double seconds) {
    if (show) progress.show(progress_text(tried, seconds, req.zero_bits));
  });
  progress.finish();

  const std::string counted = std::to_string(r.tried) + " digests in " + duration(r.seconds);
  switch (r.outcome) {
    case search_result::found:
      std::printf("%u %s\n", r.nonce, hex_bytes(r.digest.data(), r.digest.size()).c_str());
      if (show) std::fprintf(stderr, "found after %s\n", counted.c_str());
      return 0;
    case search_result::exhausted:
      throw failure("no nonce from " + std::to_string(req.start) +
                    " to 4294967295 gives a digest with its lowest " +
                    std::to_string(req.zero_bits) + " bits zero (" + counted + ")");
    case search_result::interrupted:
      break;
  }
  throw failure("interrupted after " + counted + ", no nonce found");
}

}  // namespace

command add_search(CLI::App &app) {
  auto o = std::make_shared<search_options>();
  CLI::App *sub =
      app.add_subcommand("search", "Find the first nonce whose digest has its K low bits zero");
  add_model_option(*sub, o->model);
  add_seed_option(*sub, o->seed);
  sub->add_option("--zero-bits", o->zero_bits,
                  "Number K of low digest bits that must be zero, 0 to 256")
      ->required()
      ->type_name("K");
  sub->add_option("--start", o->start, "First nonce to try (decimal, or hex after 0x)")
      ->type_name("N")
      ->default_str("0");
  add_threads_option(*sub, o->threads, "Threads");
  sub->footer(wrap(
      "Tries nonces in increasing order from --start and prints the first one that qualifies as "
      "'nonce digest', as hash does. Digest bit k is bit k%8 (least significant first) of byte "
      "k/8, so K zero bits means bytes 0 to K/8-1 are zero and so are the lowest K%8 bits of "
      "byte K/8. The threads share the range in interleaved chunks; the answer is the smallest "
      "qualifying nonce whatever their number. Shows progress on stderr when it is a terminal. "
      "Exit status 1 when no nonce up to 4294967295 qualifies or when stopped by Ctrl-C."));
  return {sub, [o] { return search_command(*o); }};
}

}  // namespace halvo_tool
