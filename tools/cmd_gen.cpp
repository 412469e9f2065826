#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cli.h"
#include "model_io.h"
#include "output.h"
#include "runs.h"

namespace halvo_tool {

namespace {

constexpr const char *kGeneratorText =
    "The file is the 24-byte header (\"HLVO1\" and three zero bytes; L, N and M as little-endian "
    "int32; four zero bytes) followed by the first 6*L*N*M bytes of the splitmix64 stream of "
    "the seed, which are the 3*L*N*M int16 weights in file order. The stream: a 64-bit state "
    "starts at the seed; each step adds 0x9e3779b97f4a7c15 to it (mod 2^64), mixes a copy z "
    "(z ^= z >> 30; z *= 0xbf58476d1ce4e5b9; z ^= z >> 27; z *= 0x94d049bb133111eb; "
    "z ^= z >> 31) and appends z as 8 little-endian bytes, i.e. four weights, least significant "
    "16 bits first.\n\n"
    "The model is written beside OUT under a temporary name ending in .tmp and renamed into "
    "place once complete; on any failure, SIGINT, SIGTERM and SIGHUP included, the temporary "
    "file is removed and OUT is left as it was.";

struct gen_options {
  std::string out, layers, dim, hidden, seed = "0";
  bool force = false;
};

// A line on stderr at most every 250 ms: "writing OUT: 3 of 6 MiB (50%)".
std::function<void(uint64_t, uint64_t)> progress_display(const std::string &out,
                                                         progress_line &line) {
  return [&out, &line, last_shown = std::chrono::steady_clock::now()](uint64_t done,
                                                                      uint64_t size) mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_shown <= std::chrono::milliseconds(250)) return;
    last_shown = now;
    line.show("writing " + out + ": " + std::to_string(done >> 20) + " of " +
              std::to_string(size >> 20) + " MiB (" +
              std::to_string(
                  static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(size))) +
              "%)");
  };
}

int run_gen(const gen_options &o) {
  const halvo::model_shape shape{
      static_cast<int32_t>(parse_unsigned("--layers", o.layers, 1, INT32_MAX)),
      static_cast<int32_t>(parse_unsigned("--dim", o.dim, 1, INT32_MAX)),
      static_cast<int32_t>(parse_unsigned("--hidden", o.hidden, 1, INT32_MAX)),
  };
  if (auto problem = model_size_problem(shape)) throw usage_error(*problem);
  const uint64_t seed = parse_hex_u64("--seed", o.seed);

  catch_interrupts();
  // Past a file-size limit, write must fail with EFBIG rather than kill the
  // process with the temporary file still there.
  signal(SIGXFSZ, SIG_IGN);
  progress_line progress;
  write_options options;
  options.replace = o.force;
  options.replace_hint = "use --force to replace it";
  if (stderr_is_terminal()) options.progress = progress_display(o.out, progress);
  options.stop = interrupted;
  const uint64_t size = write_model(o.out, shape, seed, options);
  progress.finish();
  std::printf("wrote %s: %s, seed %s, %s\n", o.out.c_str(), shape_text(shape).c_str(),
              hex_u64(seed).c_str(), byte_count(size).c_str());
  return 0;
}

}  // namespace

command add_gen(CLI::App &app) {
  auto o = std::make_shared<gen_options>();
  CLI::App *sub =
      app.add_subcommand("gen", "Write a model whose weights are generated from a seed");
  sub->add_option("OUT", o->out, "Path of the model file to write")->required();
  sub->add_option("--layers", o->layers, "Number of layers L, at least 1")
      ->required()
      ->type_name("L");
  sub->add_option("--dim", o->dim, "State width N, a positive multiple of 64")
      ->required()
      ->type_name("N");
  sub->add_option("--hidden", o->hidden, "Hidden width M, at least 1")->required()->type_name("M");
  sub->add_option("--seed", o->seed, "Generator seed: a 64-bit value, 1 to 16 hex digits")
      ->type_name("HEX")
      ->default_str("0");
  sub->add_flag("--force", o->force, "Replace OUT if it exists");
  sub->footer(wrap(kGeneratorText));
  return {sub, [o] { return run_gen(*o); }};
}

}  // namespace halvo_tool
