// The command line: the subcommands, the two ways a command fails with their
// exit statuses, and the parsing of option values.
#ifndef HALVO_TOOLS_CLI_H
#define HALVO_TOOLS_CLI_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace halvo_tool {

// Exit status 0 on success, 1 on a failure (a file that cannot be used, a
// digest that does not verify, a search that finds nothing), 2 on a usage
// error (bad arguments).
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class usage_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "what: strerror(err)", for failed system calls.
std::string system_message(const std::string &what, int err);

// Each add_* function declares one subcommand's options on the application
// and returns what runs it once the command line has been parsed; run
// returns the exit status or throws usage_error or failure.
struct command {
  CLI::App *app;
  std::function<int()> run;
};

command add_gen(CLI::App &app);
command add_info(CLI::App &app);
command add_hash(CLI::App &app);
command add_verify(CLI::App &app);
command add_search(CLI::App &app);
command add_bench(CLI::App &app);

// The options several commands share, declared alike in each: MODEL (a
// required positional), --seed HEX (required, 32 bytes) and --threads T (all
// cores when not given; `help` says what the threads run).
void add_model_option(CLI::App &sub, std::string &model);
void add_seed_option(CLI::App &sub, std::string &seed);
void add_threads_option(CLI::App &sub, std::string &threads, const std::string &help);
// --fingerprint HEX, optional: the model's fingerprint as info prints it.
void add_fingerprint_option(CLI::App &sub, std::string &fingerprint);

// The value parsers name the option in their message and throw usage_error
// on anything they do not accept.

// Exactly 2*N hex digits (either case, no prefix), byte 0 first.
template <size_t N>
std::array<unsigned char, N> parse_hex_bytes(std::string_view option, std::string_view text);

// An unsigned number in decimal, or in hex after "0x"; no sign, no spaces.
// Leading zeros are decimal, never octal.
uint64_t parse_unsigned(std::string_view option, std::string_view text, uint64_t min, uint64_t max);

// 1 to 16 hex digits, an optional "0x" in front: a 64-bit value.
uint64_t parse_hex_u64(std::string_view option, std::string_view text);

// --threads as add_threads_option declared it: 1 to 1024, or every
// available core when empty.
int parse_threads(std::string_view text);

// --fingerprint as add_fingerprint_option declared it: 1 to 16 hex digits,
// or nothing when not given.
std::optional<uint64_t> parse_fingerprint(std::string_view text);

// A positive decimal number of seconds, at most `max`.
double parse_seconds(std::string_view option, std::string_view text, double max);

}  // namespace halvo_tool

#endif
