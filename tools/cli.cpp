/*
 * Declares options common to several subcommands, each tied by reference to a variable of the
 * caller's that must outlive the parse. Text is stored as given, its content not checked here.
 */
#include "cli.h"

#include "values.h"

namespace halvo_tool {

void add_model_option(cli_command sub, std::string &model) {
  sub.add_option("MODEL", model, "Model file").required();
}

void add_seed_option(cli_command sub, std::string &seed) {
  sub.add_option("--seed", seed, "Seed: 64 hex digits (32 bytes), byte 0 first")
      .required()
      .type_name("HEX");
}

// "all cores" is only what help shows: when the option is absent, `threads` keeps the caller's
// value.
void add_threads_option(cli_command sub, std::string &threads, const std::string &help) {
  sub.add_option("--threads", threads, help + ", 1 to " + std::to_string(kMaxThreads))
      .type_name("T")
      .default_str("all cores");
}

// each() passes the text on unconverted, so an empty argument still sets the optional.
void add_fingerprint_option(cli_command sub, std::optional<std::string> &fingerprint) {
  sub.add_option("--fingerprint",
                 "Refuse the model unless its fingerprint is this (16 hex digits, as info prints "
                 "it)")
      .type_name("HEX")
      .each([&fingerprint](const std::string &value) { fingerprint = value; });
}

void add_huge_pages_option(cli_command sub, huge_pages &pages) {
  sub.add_flag_callback(
      "--no-huge-pages", [&pages] { pages = huge_pages::leave; },
      "Leave the model's mapping in the pages it has, not collapsed into 2 MiB pages");
}

}  // namespace halvo_tool
