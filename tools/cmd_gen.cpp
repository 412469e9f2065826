/*
 * Turns the options of gen into a model shape and a seed and has write_model produce the file.
 * run_gen checks the numbers first, then sets up signals, and then passes its progress, stop and
 * report steps to write_model as callbacks. The report is printed from within the write, just
 * before the file is put in place, so a failure to print it also prevents the file. The callbacks
 * refer to locals of run_gen and are valid only during that call.
 */
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli.h"
#include "interrupts.h"
#include "model_io.h"
#include "model_writer.h"
#include "output.h"
#include "progress_line.h"

namespace halvo_tool {

namespace {

// A description of the format that must change together with the writer. For L=4, N=256, M=1024
// the stream is 6*4*256*1024 = 6,291,456 bytes, or 786,432 steps of 8 bytes, and the file 24 bytes
// more.
constexpr const char *kGeneratorText =
    "The file is the 24-byte header (\"HLVO1\" and three zero bytes; L, N and M as little-endian "
    "int32; four zero bytes) followed by the first 6*L*N*M bytes of the splitmix64 stream of "
    "the seed, which are the 3*L*N*M int16 weights in file order. The stream: a 64-bit state "
    "starts at the seed; each step adds 0x9e3779b97f4a7c15 to it (mod 2^64), mixes a copy z "
    "(z ^= z >> 30; z *= 0xbf58476d1ce4e5b9; z ^= z >> 27; z *= 0x94d049bb133111eb; "
    "z ^= z >> 31) and appends z as 8 little-endian bytes, i.e. four weights, least significant "
    "16 bits first.\n\n"
    "The model is written to an unnamed file in OUT's directory and linked into place once "
    "complete, so that nothing is left behind if gen fails or is killed, even by SIGKILL. (On "
    "a file system without unnamed files it is written to OUT.PID.tmp instead, removed on any "
    "failure and on SIGINT, SIGTERM and SIGHUP; only SIGKILL leaves it.) OUT is left as it "
    "was unless the model was written in full and its report printed: exit status 0 means "
    "OUT holds the model, any other status that it does not.\n\n"
    "--force replaces a regular file only: gen refuses a directory, a device, a FIFO or a "
    "socket at OUT, and a symbolic link, whose target it neither replaces nor writes through "
    "(name the target itself).";

// The shape fields have no defaults because add_gen makes those options required. Only the seed
// may be left out.
struct gen_options {
  std::string out, layers, dim, hidden, seed = "0";
  bool force = false;
};

// A line on stderr at most every 250 ms: "writing OUT: 3 of 6 MiB (50%)".
std::function<void(uint64_t, uint64_t)> progress_display(const std::string &out,
                                                         progress_line &line) {
  // Holds out and line by reference, so both must outlive the returned function. last_shown starts
  // at the time of creation, so a write that ends within 250 ms shows no line. The lambda is
  // mutable because it moves last_shown on.
  return [&out, &line, last_shown = std::chrono::steady_clock::now()](uint64_t done,
                                                                      uint64_t size) mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_shown <= std::chrono::milliseconds(250)) return;
    last_shown = now;
    // Shifting by 20 rounds down to whole MiB and the cast cuts the percentage, so 3.9 of 6 MiB
    // shows as "3 of 6 MiB (65%)" and 100% is not shown early.
    line.show("writing " + out + ": " + std::to_string(done >> 20) + " of " +
              std::to_string(size >> 20) + " MiB (" +
              std::to_string(
                  static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(size))) +
              "%)");
  };
}

int run_gen(const gen_options &o) {
  // The limit of INT32_MAX is what makes the narrowing casts lossless.
  const halvo::model_shape shape{
      static_cast<int32_t>(parse_unsigned("--layers", o.layers, 1, INT32_MAX)),
      static_cast<int32_t>(parse_unsigned("--dim", o.dim, 1, INT32_MAX)),
      static_cast<int32_t>(parse_unsigned("--hidden", o.hidden, 1, INT32_MAX)),
  };
  // The parser bounds each number by itself. Problems of the shape as a whole are found here,
  // before any signal handling or file is touched.
  if (auto problem = model_size_problem(shape)) throw usage_error(*problem);
  const uint64_t seed = parse_hex_u64("--seed", o.seed);

  // Must come before write_model, which learns of an interrupt through options.stop.
  catch_interrupts();
  // Past a file-size limit, write must fail with EFBIG rather than kill the
  // process with the temporary file still there.
  signal(SIGXFSZ, SIG_IGN);
  // Declared before options, whose callbacks refer to it, so it is destroyed after them.
  progress_line progress;
  write_options options;
  options.replace = o.force;
  options.replace_hint = "use --force to replace it";
  // Without a terminal on stderr no progress function is set, so logs get no progress lines.
  if (stderr_is_terminal()) options.progress = progress_display(o.out, progress);
  options.stop = interrupted;
  // The report goes out before the model is put in place: when it cannot
  // be printed, no model is left for a retry to find.
  options.before_placing = [&] {
    // Ends the progress line first, so the report does not run into it.
    progress.finish();
    standard_output().put("wrote " + o.out + ": " + shape_text(shape) + ", seed " + hex_u64(seed) +
                          ", " + byte_count(halvo::model_file_size(shape).bytes) + "\n");
    // The flush makes a failed output show up here, while the file can still be withheld. The
    // exception is thrown again with the fate of OUT added, and leaving the callback this way
    // keeps write_model from placing the file.
    try {
      standard_output().flush();
    } catch (const failure &e) {
      throw failure(std::string(e.what()) + "; " + o.out + " was not written");
    }
  };
  write_model(o.out, shape, seed, options);
  return 0;
}

}  // namespace

// As the fields of *o receive the parsed values, the returned action holds the shared pointer that
// keeps them alive.
command add_gen(cli_command program) {
  auto o = std::make_shared<gen_options>();
  const cli_command sub =
      program.add_subcommand("gen", "Write a model whose weights are generated from a seed");
  sub.add_option("OUT", o->out, "Path of the model file to write").required();
  sub.add_option("--layers", o->layers, "Number of layers L, at least 1").required().type_name("L");
  sub.add_option("--dim", o->dim, "State width N, a positive multiple of 64")
      .required()
      .type_name("N");
  sub.add_option("--hidden", o->hidden, "Hidden width M, at least 1").required().type_name("M");
  sub.add_option("--seed", o->seed, "Generator seed: a 64-bit value, 1 to 16 hex digits")
      .type_name("HEX")
      .default_str("0");
  sub.add_flag("--force", o->force, "Replace OUT if it is a regular file");
  sub.footer(wrap(kGeneratorText));
  return {sub, [o] { return run_gen(*o); }};
}

}  // namespace halvo_tool
