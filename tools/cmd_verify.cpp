#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli.h"
#include "cmd_batch.h"
#include "model_io.h"
#include "output.h"

namespace halvo_tool {

namespace {

struct verify_options {
  std::string model, seed, nonce, digest;
  bool json = false;
  batch_options batch{batch_kind::verify};
};

int run_verify(const verify_options &o) {
  if (o.batch.active) {
    const open_model m(o.model);
    return run_batch(m.get(), o.batch, o.json);
  }
  const auto seed = parse_hex_bytes<32>("--seed", o.seed);
  const auto nonce = static_cast<uint32_t>(parse_unsigned("--nonce", o.nonce, 0, UINT32_MAX));
  const auto claimed = parse_hex_bytes<32>("--digest", o.digest);
  const open_model m(o.model);

  unsigned char digest[32];
  halvo_eval(&m.get(), seed.data(), nonce, digest);
  const std::string hex = hex_bytes(digest, sizeof digest);
  if (std::memcmp(digest, claimed.data(), sizeof digest) == 0) {
    std::printf("OK: nonce %u gives digest %s\n", nonce, hex.c_str());
    return 0;
  }
  std::printf("MISMATCH: nonce %u gives digest %s, not %s\n", nonce, hex.c_str(),
              hex_bytes(claimed.data(), claimed.size()).c_str());
  return kExitFailure;
}

}  // namespace

command add_verify(CLI::App &app) {
  auto o = std::make_shared<verify_options>();
  CLI::App *sub =
      app.add_subcommand("verify", "Check a claimed digest: exit status 0 if it matches, else 1");
  add_model_option(*sub, o->model);
  add_seed_option(*sub, o->seed);
  CLI::Option *seed = sub->get_option("--seed")->required(false);
  CLI::Option *nonce =
      sub->add_option("--nonce", o->nonce, "Nonce, 0 to 4294967295 (decimal, or hex after 0x)")
          ->type_name("N");
  CLI::Option *digest =
      sub->add_option("--digest", o->digest, "Claimed digest: 64 hex digits, byte 0 first")
          ->type_name("HEX");
  sub->add_flag("--json", o->json, "Print JSON lines instead of text (with --batch)");
  add_batch_options(*sub, o->batch, {seed, nonce, digest}, {seed, nonce, digest});
  return {sub, [o] { return run_verify(*o); }};
}

}  // namespace halvo_tool
