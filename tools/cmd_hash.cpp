/*
 * Prints the digests of consecutive nonces under one seed, or hands over to run_lines when --batch
 * is in use. run_hash parses everything, opens the model and gets its workspace before it writes,
 * then evaluates one nonce at a time. The model is checked while output goes out and once more
 * before the last piece, so the closing of the JSON also marks a complete run.
 */
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include "cmd_lines.h"
#include "evaluator.h"
#include "json_writer.h"
#include "model_io.h"
#include "output.h"

namespace halvo_tool {

namespace {

// seed has no default here. The rule that it must be given depends on --batch and is applied after
// parsing.
struct hash_options {
  std::string model, seed, nonce = "0", count = "1";
  std::optional<std::string> fingerprint;
  bool json = false;
  huge_pages pages = huge_pages::collapse;
  lines_options batch{line_kind::hash};
};

// One digest as a line of the list: 'NONCE DIGEST', or a member of the JSON
// list, the last without a comma.
std::string digest_line(uint32_t nonce, const unsigned char *digest, bool json, bool last) {
  // Needs 32 readable bytes at digest. last matters for JSON only, where a comma after the final
  // member would make the list invalid.
  const std::string hex = hex_bytes(digest, 32);
  if (!json) return std::to_string(nonce) + " " + hex + "\n";
  return "  " + json_object().add("nonce", nonce).add("digest", hex).text() + (last ? "\n" : ",\n");
}

int run_hash(const hash_options &o) {
  // Must come before the parsing below: with --batch the seed is an empty string, which would
  // otherwise be parsed as a missing value.
  if (o.batch.active) return run_lines(o.model, o.fingerprint, o.pages, o.batch, o.json);
  const auto seed = parse_hex_bytes<32>("--seed", o.seed);
  const auto first = static_cast<uint32_t>(parse_unsigned("--nonce", o.nonce, 0, UINT32_MAX));
  // The bound keeps the last nonce within 32 bits: from 4294967290 at most 6 nonces are left. It
  // is computed in 64 bits, since from nonce 0 the full 4294967296 are allowed.
  const uint64_t count = parse_unsigned("--count", o.count, 1, (uint64_t{1} << 32) - first);
  const auto fingerprint = parse_fingerprint(o.fingerprint);
  const open_model m(o.model, o.pages);
  // A wrong model is refused before any output.
  if (fingerprint) m.check_fingerprint(*fingerprint);

  // Memory for the evaluations is had before any output.
  halvo::workspace &ws = fitted_workspace(m.get(), evaluator::single);
  line_output &out = standard_output();
  // Declared after m, which its function refers to, so it is gone before the model is closed.
  const output_check unchanged([&m] { m.check_current(); });
  // The object is left open so that the digests can be written as they are computed. The "]}" at
  // the end closes both the list and the object.
  if (o.json)
    out.put(json_object()
                .add("model", o.model)
                .add("fingerprint", hex_u64(m.get().fingerprint))
                .add("seed", hex_bytes(seed.data(), seed.size()))
                .open_text() +
            ", \"digests\": [\n");
  unsigned char digest[32];
  // The counter has 64 bits because count can be 2^32, which a 32-bit counter would never reach.
  for (uint64_t i = 0; i < count; i++) {
    const auto nonce = static_cast<uint32_t>(first + i);
    digest_range(m.get(), seed.data(), nonce, 1, digest, ws, evaluator::single);
    out.put(digest_line(nonce, digest, o.json, i + 1 == count));
  }
  // A change stops the output before the last piece, and the JSON stays
  // unclosed.
  m.check_unchanged();
  if (o.json) out.put("]}\n");
  return 0;
}

}  // namespace

command add_hash(cli_command program) {
  auto o = std::make_shared<hash_options>();
  const cli_command sub = program.add_subcommand("hash", "Print the digests of a run of nonces");
  add_model_option(sub, o->model);
  add_seed_option(sub, o->seed);
  // Undoes the requirement on --seed, because with --batch the seeds come from the file. The
  // handle is passed on below, so that the seed is still demanded without --batch.
  const cli_option seed = sub.get_option("--seed").required(false);
  const cli_option nonce =
      sub.add_option("--nonce", o->nonce, "First nonce, 0 to 4294967295 (decimal, or hex after 0x)")
          .type_name("N")
          .default_str("0");
  const cli_option count = sub.add_option("--count", o->count, "Number of consecutive nonces")
                               .type_name("K")
                               .default_str("1");
  add_fingerprint_option(sub, o->fingerprint);
  sub.add_flag("--json", o->json, "Print JSON instead of lines");
  add_huge_pages_option(sub, o->pages);
  sub.footer(wrap(
      "Prints one line per nonce: the nonce in decimal, a space and the digest as 64 hex digits, "
      "byte 0 first. Digest bit k is bit k%8 (least significant first) of byte k/8. The output "
      "is written in whole lines only, in pieces, each once the model file is seen to be the "
      "one opened. When it changes while it is read (cut short, rewritten or replaced), hash "
      "stops, says so on stderr and exits with status 1; the lines already written are "
      "digests of the model opened (docs/tool.md says which changes no check sees)."));
  // Comes after footer, since it appends to the text already set. All three options conflict with
  // --batch, but only the seed is required without it.
  add_lines_options(sub, o->batch, {seed, nonce, count}, {seed});
  return {sub, [o] { return run_hash(*o); }};
}

}  // namespace halvo_tool
