#include <array>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "cmd_lines.h"
#include "digest_calls.h"
#include "json_writer.h"
#include "model_io.h"
#include "output.h"
#include "shares.h"

namespace halvo_tool {

namespace {

struct verify_options {
  std::string model, seed, nonce, digest;
  std::optional<std::string> fingerprint, zero_bits;
  bool json = false, quiet = false;
  huge_pages pages = huge_pages::collapse;
  lines_options batch{line_kind::verify};
};

// A verdict on one claimed digest.
struct verify_report {
  std::string model;
  uint64_t fingerprint;
  std::array<unsigned char, 32> seed, digest, claimed;
  uint32_t nonce;
  std::optional<int> min_zero_bits;  // --zero-bits
  share_check check;
};

std::string verify_text(const verify_report &r) {
  const std::string hex = hex_bytes(r.digest.data(), r.digest.size());
  const std::string head = "nonce " + std::to_string(r.nonce) + " gives digest " + hex;
  switch (r.check.verdict) {
    case share_verdict::ok:
      return "OK: " + head + "\n";
    case share_verdict::too_few_zero_bits:
      return "TOO_FEW_ZERO_BITS: " + head + " with " + std::to_string(r.check.zero_bits) +
             " zero bits, fewer than " + std::to_string(*r.min_zero_bits) + "\n";
    default:
      return "MISMATCH: " + head + ", not " + hex_bytes(r.claimed.data(), r.claimed.size()) + "\n";
  }
}

std::string verify_json(const verify_report &r) {
  json_object j;
  j.add("model", r.model)
      .add("fingerprint", hex_u64(r.fingerprint))
      .add("seed", hex_bytes(r.seed.data(), r.seed.size()))
      .add("nonce", r.nonce)
      .add("digest", hex_bytes(r.digest.data(), r.digest.size()))
      .add("claimed", hex_bytes(r.claimed.data(), r.claimed.size()));
  if (r.min_zero_bits) j.add("zero_bits", r.check.zero_bits).add("min_zero_bits", *r.min_zero_bits);
  // As `verify --batch --json` spells its results.
  return j.add("result", verdict_name(r.check.verdict)).line();
}

std::optional<int> min_zero_bits_of(const std::optional<std::string> &text) {
  if (!text) return std::nullopt;
  return static_cast<int>(parse_unsigned("--zero-bits", *text, 0, 256));
}

int run_verify(const verify_options &o) {
  if (o.batch.active) {
    lines_options batch = o.batch;
    batch.min_zero_bits = min_zero_bits_of(o.zero_bits);
    return run_lines(o.model, o.fingerprint, o.pages, batch, o.json);
  }
  verify_report r{};
  r.model = o.model;
  r.seed = parse_hex_bytes<32>("--seed", o.seed);
  r.nonce = static_cast<uint32_t>(parse_unsigned("--nonce", o.nonce, 0, UINT32_MAX));
  r.claimed = parse_hex_bytes<32>("--digest", o.digest);
  r.min_zero_bits = min_zero_bits_of(o.zero_bits);
  const auto fingerprint = parse_fingerprint(o.fingerprint);
  const open_model m(o.model, o.pages);
  if (fingerprint) m.check_fingerprint(*fingerprint);

  single_digest(m.get(), r.seed.data(), r.nonce, r.digest.data());
  m.check_unchanged();
  r.fingerprint = m.get().fingerprint;
  r.check = judge(r.digest.data(), r.claimed.data(), r.min_zero_bits.value_or(0));
  if (o.json)
    standard_output().put(verify_json(r));
  else if (!o.quiet)
    standard_output().put(verify_text(r));
  return r.check.verdict == share_verdict::ok ? 0 : kExitFailure;
}

}  // namespace

command add_verify(cli_command program) {
  auto o = std::make_shared<verify_options>();
  const cli_command sub = program.add_subcommand(
      "verify", "Check a claimed digest: exit status 0 if it matches, else 1");
  add_model_option(sub, o->model);
  add_seed_option(sub, o->seed);
  const cli_option seed = sub.get_option("--seed").required(false);
  const cli_option nonce =
      sub.add_option("--nonce", o->nonce, "Nonce, 0 to 4294967295 (decimal, or hex after 0x)")
          .type_name("N");
  const cli_option digest =
      sub.add_option("--digest", o->digest, "Claimed digest: 64 hex digits, byte 0 first")
          .type_name("HEX");
  add_fingerprint_option(sub, o->fingerprint);
  sub.add_option("--zero-bits", o->zero_bits,
                 "Also require K zero bits, 0 to 256, counted as search counts them")
      .type_name("K");
  const cli_option json = sub.add_flag(
      "--json", o->json, "Print the verdict as a JSON object (with --batch, one a line)");
  const cli_option quiet =
      sub.add_flag("--quiet", o->quiet, "Print nothing; the exit status is the verdict")
          .excludes(json);
  add_huge_pages_option(sub, o->pages);
  sub.footer(
      wrap("Prints 'OK: nonce N gives digest HEX' and exits with status 0 when the digest of the "
           "nonce is the claimed one, else 'MISMATCH: nonce N gives digest HEX, not CLAIMED' and "
           "status 1. With --zero-bits K a matching digest must also have its lowest K bits "
           "zero, as search finds them, else 'TOO_FEW_ZERO_BITS: nonce N gives digest HEX with "
           "Z zero bits, fewer than K' and status 1. Failures to use the model (status 1) and "
           "usage errors (status 2) are reported on stderr, with --quiet too."));
  add_lines_options(sub, o->batch, {seed, nonce, digest, quiet}, {seed, nonce, digest});
  return {sub, [o] { return run_verify(*o); }};
}

}  // namespace halvo_tool
