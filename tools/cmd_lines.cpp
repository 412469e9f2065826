/*
 * Gives hash and verify their --batch mode, which evaluates the lines of a file or of standard
 * input. add_lines_options declares the options and decides after parsing whether the mode is
 * active. run_lines then opens the model and the input, fills a stream_request and leaves the
 * reading, evaluating and writing to run_stream. From the result it prints a summary on stderr and
 * derives the failure message or exit status.
 */
#include "cmd_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli.h"
#include "interrupts.h"
#include "line_stream.h"
#include "model_io.h"
#include "output.h"

namespace halvo_tool {
namespace {

// The input for the length of a run.
class input_file {
 public:
  // For "-" the defaults of the members stay: descriptor 0 and the name "standard input". A file
  // really called "-" can be given as "./-".
  explicit input_file(const std::string &path) {
    if (path == "-") return;
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // When this throws, the destructor does not run, which is right, as there is no descriptor to
    // close.
    if (fd_ < 0) throw failure(system_message("cannot open " + path, errno));
    name_ = path;
  }
  ~input_file() {
    // Standard input was not opened here, so it is left open.
    if (fd_ != STDIN_FILENO) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  input_file(const input_file &) = delete;
  input_file &operator=(const input_file &) = delete;

  int fd() const { return fd_; }
  const std::string &name() const { return name_; }

 private:
  int fd_ = STDIN_FILENO;
  std::string name_ = "standard input";
};

std::string digests(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " digest" : " digests");
}

// The counts are of the lines whose results were written; when the run
// stopped with digests computed but not written, it says so.
std::string summary(const stream_result &r, line_kind kind, bool zero_bits) {
  // A run that took no measurable time shows a rate of 0 instead of dividing by it.
  const double rate = r.seconds > 0 ? static_cast<double>(r.computed) / r.seconds : 0;
  // computed counts digests evaluated, and evaluated those whose results were written. They differ
  // when a run stops in between, and then verify says "computed" too, since not every result was
  // reported as checked.
  const bool all_written = r.computed == r.evaluated;
  std::string s = (kind == line_kind::verify && all_written ? "checked " : "computed ") +
                  digests(r.computed) + " in " + duration(r.seconds) + " (" + si(rate) +
                  " digests/s)";
  if (!all_written) s += ", the results of " + std::to_string(r.evaluated) + " written";
  if (kind == line_kind::verify) {
    // Mismatched and too_few count different lines, so the rest are OK: 10 written with 2
    // mismatched and 1 too few leaves 7.
    s += ": " + std::to_string(r.evaluated - r.mismatched - r.too_few) + " OK, " +
         std::to_string(r.mismatched) + " MISMATCH, ";
    if (zero_bits) s += std::to_string(r.too_few) + " TOO_FEW_ZERO_BITS, ";
  } else {
    s += ", ";
  }
  return s + std::to_string(r.malformed) + " malformed " + (r.malformed == 1 ? "line" : "lines");
}

}  // namespace

// Call it after the command's own options and footer are set: it links to the former and extends
// the latter. b must outlive the parsing, because the options and the callback write to it.
void add_lines_options(cli_command sub, lines_options &b, const std::vector<cli_option> &single,
                       const std::vector<cli_option> &required) {
  const bool verify = b.kind == line_kind::verify;
  const std::string fields = verify ? "SEED NONCE DIGEST" : "SEED NONCE";
  const cli_option batch =
      sub.add_option("--batch", b.file,
                     "Read one '" + fields + "' a line from FILE ('-' for standard input)")
          .type_name("FILE");
  add_threads_option(sub, b.threads, "Threads evaluating --batch");
  // --threads has a meaning only for --batch here, so giving it alone is an error.
  sub.get_option("--threads").needs(batch);
  for (const cli_option &o : single) o.excludes(batch);
  // Whether an option is required depends on --batch, which is known only once parsing is
  // complete. The handles are captured by value because the parameters are gone by then, while b
  // is captured by reference so that active reaches run_lines' caller.
  sub.parse_complete_callback([&b, batch, required] {
    b.active = batch.count() > 0;
    if (b.active) return;
    for (const cli_option &o : required)
      if (o.count() == 0) o.throw_required();
  });
  const std::string answers = verify ? "'LINE OK', 'LINE MISMATCH', 'LINE ERROR reason' or, with "
                                       "--zero-bits, 'LINE TOO_FEW_ZERO_BITS N'"
                                     : "'DIGEST' or 'LINE ERROR reason'";
  const std::string before = sub.get_footer();
  sub.footer(
      (before.empty() ? "" : before + "\n\n") +
      wrap("With --batch, reads FILE a line at a time: '" + fields +
           "', fields as the options take them, separated by spaces or tabs; blank lines "
           "and lines starting with # are skipped, CR LF line ends accepted, lines longer "
           "than " +
           std::to_string(kMaxLineBytes) +
           " bytes refused. Prints one line per line read, in input order, numbered as "
           "the input's lines: " +
           answers +
           " (--json: one JSON object a line), and a summary on stderr. Output goes out "
           "batch by batch, and as soon as the input pauses. Exit status 2 when a line "
           "was malformed, else " +
           (verify ? "1 when a digest did not verify or had too few zero bits, else 0." : "0.")));
}

int run_lines(const std::string &path, const std::optional<std::string> &fingerprint,
              huge_pages pages, const lines_options &b, bool json) {
  // A badly written fingerprint is found before the model is opened, and a wrong model before any
  // input is read.
  const auto pinned = parse_fingerprint(fingerprint);
  const open_model m(path, pages);
  if (pinned) m.check_fingerprint(*pinned);
  stream_request req{};
  req.kind = b.kind;
  req.json = json;
  req.threads = parse_threads(b.threads);
  // Without --zero-bits the minimum is 0. The summary is told separately whether the option was
  // given, so an explicit 0 still shows its count.
  req.min_zero_bits = b.min_zero_bits.value_or(0);
  const input_file input(b.file);
  // Only the number is passed on, so input must stay in scope until run_stream returns.
  req.input_fd = input.fd();
  req.input_name = input.name();
  req.output_fd = STDOUT_FILENO;
  req.before_write = [&m] { m.check_current(); };

  // The handlers are installed before the stop request is taken and the stream starts.
  catch_interrupts();
  req.stop = stop_request();
  const stream_result r = run_stream(m.get(), req);
  // Printed before the tests below, so a run that fails still reports how far it got.
  std::fprintf(stderr, "%s\n", summary(r, b.kind, b.min_zero_bits.has_value()).c_str());
  // last_line 0 means that nothing was written. Any other value tells the user where a new run
  // could resume.
  const std::string upto =
      r.last_line == 0
          ? "no result was written"
          : "the output holds the results of the lines up to line " + std::to_string(r.last_line);
  // Each way of stopping early throws with the same ending, so the message says how much of the
  // output can be used.
  if (!r.refused.empty()) throw failure(r.refused + "; " + upto);
  if (r.interrupted) throw failure("interrupted; " + upto);
  if (r.write_error != 0)
    throw failure(system_message("cannot write the output", r.write_error) + "; " + upto);
  m.check_unchanged();
  // Malformed lines take precedence: with 1 malformed and 3 mismatched the status is kExitUsage,
  // not kExitFailure.
  if (r.malformed > 0) return kExitUsage;
  return r.mismatched > 0 || r.too_few > 0 ? kExitFailure : 0;
}

}  // namespace halvo_tool
