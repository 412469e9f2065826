#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "fault_exit.h"
#include "interrupts.h"
#include "json_writer.h"
#include "model_io.h"
#include "model_watch.h"
#include "output.h"
#include "progress_line.h"
#include "search.h"

namespace halvo_tool {

namespace {

struct search_options {
  std::string model, seed, zero_bits, start = "0", count, end, max_results, threads;
  std::optional<std::string> fingerprint, skip;
  bool all = false, json = false;
  huge_pages pages = huge_pages::collapse;
};

std::string progress_text(uint64_t tried, double seconds, int zero_bits) {
  const double rate = seconds > 0 ? static_cast<double>(tried) / seconds : 0;
  return si(static_cast<double>(tried)) + " nonces tried, " + si(rate) + " digests/s" +
         expected_left(tried, zero_bits, rate) + " (" + duration(seconds) + " so far)";
}

// The range from --start, --count and --end: the number of nonces.
uint64_t range_count(const search_options &o, uint32_t start) {
  // --count and --end exclude each other at parsing, so the order of these tests does not matter.
  // Both limits keep the range from running past the last nonce.
  if (!o.count.empty()) return parse_unsigned("--count", o.count, 1, kNonces - start);
  if (!o.end.empty()) {
    // The lower limit of start keeps the subtraction from wrapping. The end is included: --start
    // 10 --end 12 gives 3 nonces.
    const uint64_t end = parse_unsigned("--end", o.end, start, UINT32_MAX);
    return end - start + 1;
  }
  return kNonces - start;
}

// --skip: FIRST-LAST[,FIRST-LAST...], inclusive ranges of nonces.
std::vector<nonce_range> parse_skip(const std::optional<std::string> &text) {
  std::vector<nonce_range> ranges;
  if (!text) return ranges;
  for (size_t at = 0;;) {
    const size_t comma = std::min(text->find(',', at), text->size());
    const std::string part = text->substr(at, comma - at);
    const auto not_a_range = [&] {
      return usage_error("--skip: '" + part + "' is not a range FIRST-LAST of nonces from 0 to " +
                         std::to_string(UINT32_MAX));
    };
    const size_t dash = part.find('-');
    if (dash == std::string::npos) throw not_a_range();
    nonce_range r{};
    try {
      r.first = static_cast<uint32_t>(parse_unsigned("", part.substr(0, dash), 0, UINT32_MAX));
      r.last = static_cast<uint32_t>(parse_unsigned("", part.substr(dash + 1), 0, UINT32_MAX));
    } catch (const usage_error &) {
      throw not_a_range();
    }
    if (r.first > r.last) throw usage_error("--skip: '" + part + "' ends before it begins");
    ranges.push_back(r);
    if (comma == text->size()) return ranges;
    at = comma + 1;
  }
}

// "A-B,C-D", as --skip takes them.
std::string ranges_text(const std::vector<nonce_range> &ranges) {
  std::string s;
  for (const nonce_range &r : ranges)
    s += (s.empty() ? "" : ",") + std::to_string(r.first) + "-" + std::to_string(r.last);
  return s;
}

// Digest bits a model of this dim can set: state element j goes to bit
// j % 256, so below 256 the bits from dim on are always zero.
int settable_bits(int dim) {
  return std::min(dim, 256);
}

// The request from the command line; the model is set once it is open.
search_request request_of(const search_options &o) {
  search_request req{};
  req.seed = parse_hex_bytes<32>("--seed", o.seed);
  req.zero_bits = static_cast<int>(parse_unsigned("--zero-bits", o.zero_bits, 0, 256));
  req.start = static_cast<uint32_t>(parse_unsigned("--start", o.start, 0, UINT32_MAX));
  req.count = range_count(o, req.start);
  req.max_results = !o.max_results.empty()
                        ? parse_unsigned("--max-results", o.max_results, 1, kNonces)
                    : o.all ? 0
                            : 1;
  req.threads = parse_threads(o.threads);
  req.skip = parse_skip(o.skip);
  return req;
}

// Refuses a target the model cannot meet; warns of one the nonces
// hardly can.
void check_target(const search_request &req, int dim) {
  // For dim 64 the limit is 64: --zero-bits 65 is refused, while 64 passes with the warning below.
  // For dim 1024 it is 256, which request_of already enforces.
  const int bits = settable_bits(dim);
  if (req.zero_bits > bits)
    throw usage_error("--zero-bits " + std::to_string(req.zero_bits) + " exceeds the " +
                      std::to_string(bits) + " digest bits a model of dim " + std::to_string(dim) +
                      " can set; no digest has more zero bits");
  // Above 32 bits a hit is unlikely but possible, so the search still runs. At 40 bits, all the
  // nonces of a seed together hold one with a chance of about 1 in 256.
  if (req.zero_bits > 32)
    std::fprintf(stderr,
                 "halvo search: warning: a digest has its lowest %d bits zero once in 2^%d "
                 "tries on average, and a seed has only 2^32 nonces\n",
                 req.zero_bits, req.zero_bits);
}

// Printing: a hit as a line, and the JSON summary that ends the output.

std::string hit_line(const search_hit &h, bool json) {
  const std::string digest = hex_bytes(h.digest.data(), h.digest.size());
  if (json) return json_object().add("nonce", h.nonce).add("digest", digest).line();
  return std::to_string(h.nonce) + " " + digest + "\n";
}

// The summary's first members: the model and the request.
json_object request_json(const std::string &model, uint64_t fingerprint,
                         const search_request &req) {
  // "end" is the last nonce of the range, so start 10 and count 3 give 12. An unlimited search
  // passes no value for "max_results" rather than 0, which would read as a limit.
  json_object j;
  j.add("model", model)
      .add("fingerprint", hex_u64(fingerprint))
      .add("seed", hex_bytes(req.seed.data(), req.seed.size()))
      .add("zero_bits", req.zero_bits)
      .add("start", req.start)
      .add("end", req.start + req.count - 1)
      .add("max_results",
           req.max_results ? std::optional<uint64_t>(req.max_results) : std::nullopt);
  return j;
}

// Where a further search goes on: every nonce below `resume` was tried,
// and those of `skip` above it.
struct resume_state {
  uint64_t resume;  // up to 2^32
  std::vector<nonce_range> skip;
};

std::optional<uint64_t> resume_nonce(const resume_state &at) {
  return at.resume < kNonces ? std::optional<uint64_t>(at.resume) : std::nullopt;
}

const char *outcome_name(const search_result &r) {
  return r.outcome == search_result::found       ? "found"
         : r.outcome == search_result::exhausted ? "exhausted"
                                                 : "interrupted";
}

std::string summary_json(json_object j, const char *result, uint64_t found, const search_result &r,
                         const resume_state &at) {
  j.add("result", result)
      .add("found", found)
      .add("tried", r.tried)
      .add("seconds", r.seconds, "%.3f")
      .add("resume", resume_nonce(at));
  if (!at.skip.empty()) {
    std::string ranges;
    for (const nonce_range &k : at.skip)
      ranges += (ranges.empty() ? "[" : ", [") + std::to_string(k.first) + ", " +
                std::to_string(k.last) + "]";
    j.raw("skip", "[" + ranges + "]");
  }
  return j.line();
}

// A reader of the JSON lines waits for a last line, a failed search too.
std::string failed_json(json_object j, const std::string &error) {
  // Keeps the member names of summary_json, with null for the values a failed search cannot vouch
  // for, and adds "error".
  return j.add("result", "failed")
      .add("error", error)
      .null("found")
      .null("tried")
      .null("seconds")
      .null("resume")
      .line();
}

// "; every nonce below R was tried: go on with --start R", and the ranges
// above R that were tried too.
std::string go_on(const resume_state &at) {
  const auto resume = resume_nonce(at);
  if (!resume) return "";
  const std::string r = std::to_string(*resume);
  if (at.skip.empty()) return "; every nonce below " + r + " was tried: go on with --start " + r;
  const std::string ranges = ranges_text(at.skip);
  return "; every nonce below " + r + " was tried, and those of " + ranges +
         ": go on with --start " + r + " --skip " + ranges;
}

std::string counted(const search_result &r) {
  return std::to_string(r.tried) + " digests in " + duration(r.seconds);
}

// The failure that reports a miss or an interrupt, with where to go on.
failure unfinished(const search_request &req, const search_result &r) {
  const std::string go = go_on({r.resume, r.skip});
  if (r.outcome == search_result::exhausted)
    return failure("no nonce from " + std::to_string(req.start) + " to " +
                   std::to_string(req.start + req.count - 1) + " gives a digest with its lowest " +
                   std::to_string(req.zero_bits) + " bits zero (" + counted(r) + ")" + go);
  return failure("interrupted after " + counted(r) + ", " +
                 (r.hits == 0 ? std::string("no nonce found") : std::to_string(r.hits) + " found") +
                 go);
}

// The hits as lines on standard output, and which of them are written. A
// stop while the reader does not read leaves lines unwritten, and the
// output then takes no more: the hits not written count as not tried.
class hit_output {
 public:
  hit_output(line_output &out, bool json) : out_(out), json_(json) {}

  void hit(const search_hit &h) { put(hit_line(h, json_), h.nonce); }
  // A line after the hits.
  void text(const std::string &line) { put(line, std::nullopt); }
  void flush() {
    if (!stopped_) attempt([&] { out_.flush(); });
  }
  bool stopped() const { return stopped_; }

  // The first hit not written, if any.
  std::optional<uint32_t> first_unwritten() {
    forget_written();
    for (const line &l : unwritten_)
      if (l.nonce) return l.nonce;
    return std::nullopt;
  }
  uint64_t hits_written() {
    forget_written();
    uint64_t waiting = 0;
    for (const line &l : unwritten_) waiting += l.nonce.has_value();
    return hits_ - waiting;
  }

 private:
  struct line {
    std::optional<uint32_t> nonce;
    uint64_t end;  // in the bytes put
  };

  void put(const std::string &text, std::optional<uint32_t> nonce) {
    if (stopped_) return;
    put_ += text.size();
    unwritten_.push_back({nonce, put_});
    hits_ += nonce.has_value();
    attempt([&] { out_.put(text); });
    forget_written();
  }
  template <class Write>
  void attempt(Write &&write) {
    try {
      write();
    } catch (const output_stopped &) {
      stopped_ = true;
    }
  }
  // Standard output holds the last bytes put until it writes them.
  void forget_written() {
    const uint64_t written = put_ - out_.unwritten();
    while (!unwritten_.empty() && unwritten_.front().end <= written) unwritten_.pop_front();
  }

  line_output &out_;
  const bool json_;
  bool stopped_ = false;
  uint64_t put_ = 0, hits_ = 0;
  std::deque<line> unwritten_;
};

// Stopped while the output waited for its reader: the lines not written
// are dropped and the search goes on from the first hit among them, or
// from where it ended when they were all written.
failure stopped_output(const search_request &req, const search_result &r, hit_output &lines,
                       const json_object &request, bool json) {
  resume_state at{r.resume, r.skip};
  if (const auto first = lines.first_unwritten()) {
    at = {*first, {}};
    for (const nonce_range &k : skipped_ranges(req))
      if (k.first > *first) at.skip.push_back(k);
  }
  const uint64_t written = lines.hits_written();
  line_output &out = standard_output();
  out.discard();
  if (json) {
    out.put(summary_json(request, "interrupted", written, r, at));
    try {
      out.flush();
    } catch (const failure &) {
      // Still waiting: the message says where to go on.
    }
  }
  return failure("interrupted while the output waited for its reader, after " + counted(r) + ", " +
                 (written == 0 ? std::string("no nonce written")
                               : std::to_string(written) + " found and written") +
                 go_on(at));
}

int search_command(const search_options &o) {
  search_request req = request_of(o);
  const auto fingerprint = parse_fingerprint(o.fingerprint);
  const open_model m(o.model, o.pages);
  if (fingerprint) m.check_fingerprint(*fingerprint);
  req.model = &m.get();
  check_target(req, m.get().dim);

  catch_interrupts();
  req.stop = stop_request();
  const bool show = stderr_is_terminal();
  const bool streaming = req.max_results != 1;
  line_output &out = standard_output();
  // A share list goes out as it grows, each piece once the model is seen
  // to be the one opened.
  std::optional<output_check> unchanged;
  if (streaming) unchanged.emplace([&m] { m.check_current(); });
  progress_line progress;
  hit_output lines(out, o.json);
  search_callbacks callbacks;
  callbacks.hit = [&](const search_hit &h) { lines.hit(h); };
  callbacks.progress = [&](uint64_t tried, double seconds) {
    // A single answer waits for the check that the model did not change.
    if (streaming) lines.flush();
    if (show) progress.show(progress_text(tried, seconds, req.zero_bits));
  };
  const json_object request = request_json(o.model, m.get().fingerprint, req);
  if (o.json) set_fault_output(failed_json(request, cut_short_message(o.model)));
  search_result r;
  try {
    r = run_search(req, callbacks);
    progress.finish();
    m.check_unchanged();
    if (o.json) lines.text(summary_json(request, outcome_name(r), r.hits, r, {r.resume, r.skip}));
    lines.flush();
  } catch (const failure &e) {
    progress.finish();
    out.discard();
    if (o.json) {
      unchanged.reset();
      out.put(failed_json(request, e.what()));
      try {
        out.flush();
      } catch (const failure &) {
        // The output itself failed: the message says so.
      }
    }
    throw;
  }

  if (lines.stopped()) throw stopped_output(req, r, lines, request, o.json);
  if (r.outcome != search_result::found) throw unfinished(req, r);
  if (show)
    std::fprintf(stderr, "found %llu after %s digests in %s\n",
                 static_cast<unsigned long long>(r.hits), std::to_string(r.tried).c_str(),
                 duration(r.seconds).c_str());
  return 0;
}

}  // namespace

command add_search(cli_command program) {
  auto o = std::make_shared<search_options>();
  const cli_command sub = program.add_subcommand(
      "search", "Find the first nonces whose digests have their K low bits zero");
  add_model_option(sub, o->model);
  add_seed_option(sub, o->seed);
  sub.add_option("--zero-bits", o->zero_bits,
                 "Number K of low digest bits that must be zero, 0 to 256, at most dim")
      .required()
      .type_name("K");
  sub.add_option("--start", o->start, "First nonce to try (decimal, or hex after 0x)")
      .type_name("N")
      .default_str("0");
  const cli_option count =
      sub.add_option("--count", o->count, "Number of nonces to try from --start")
          .type_name("K")
          .default_str("up to 4294967295");
  sub.add_option("--end", o->end, "Last nonce to try")
      .type_name("N")
      .default_str("4294967295")
      .excludes(count);
  const cli_option all =
      sub.add_flag("--all", o->all, "Print every qualifying nonce of the range, in order");
  sub.add_option("--max-results", o->max_results,
                 "Print the first N qualifying nonces, in order, and stop")
      .type_name("N")
      .excludes(all);
  sub.add_option("--skip", o->skip,
                 "Nonces already tried, FIRST-LAST[,FIRST-LAST...]: the ranges a stopped "
                 "search names, skipped here")
      .type_name("RANGES");
  add_threads_option(sub, o->threads, "Threads");
  add_fingerprint_option(sub, o->fingerprint);
  sub.add_flag("--json", o->json, "Print JSON lines instead of 'nonce digest' lines");
  add_huge_pages_option(sub, o->pages);
  sub.footer(wrap(
      "Tries the nonces from --start to --end (or --count of them) in increasing order and "
      "prints the first that qualifies as 'nonce digest', as hash does; with --all every one "
      "of the range, and with --max-results N the first N, each line as soon as every smaller "
      "nonce has been tried. Digest bit k is bit k%8 (least significant first) of byte k/8, so "
      "K zero bits means bytes 0 to K/8-1 are zero and so are the lowest K%8 bits of byte K/8; "
      "K above 32 draws a warning (a seed has 2^32 nonces), K above dim (for dim below 256) is "
      "an error. The threads share the range in interleaved chunks; the answer is the same "
      "whatever their number. Shows progress on stderr when it is a terminal.\n\n"
      "With --json each result is a line {\"nonce\": N, \"digest\": \"HEX\"}, and a last line "
      "gives the model, the request and the outcome: \"result\" (found, exhausted or "
      "interrupted), \"found\", \"tried\", \"seconds\", \"resume\" and, when there are "
      "skipped ranges above it, \"skip\"; when the model changed, \"result\" is failed, "
      "\"error\" says why and the counts are null.\n\n"
      "Exit status 1 when no nonce of the range qualifies or when stopped by Ctrl-C; the "
      "message then names the nonce below which every nonce was tried, where another search "
      "goes on with --start (\"resume\" in JSON), and the ranges above it skipped, which it "
      "skips with --skip (\"skip\" in JSON): stopped, each thread ends the chunk it holds, so "
      "that no nonce is tried twice. Stopped while the output waits for its reader, the "
      "results not written count as not tried. Exit status 1 too when the model file changes "
      "during the search: the result is refused."));
  return {sub, [o] { return search_command(*o); }};
}

}  // namespace halvo_tool
