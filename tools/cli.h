// The command line: the subcommands and the options several of them share.
// The errors and the value parsers are the services' (errors.h, values.h).
#ifndef HALVO_TOOLS_CLI_H
#define HALVO_TOOLS_CLI_H

#include <functional>
#include <optional>
#include <string>

#include "errors.h"
#include "huge_pages.h"
#include "values.h"

namespace CLI {
class App;
}

namespace halvo_tool {

// The tool is the services' front end: their names are its own.
using namespace halvo_services;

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
// Given, even empty, it holds a value; parse_fingerprint judges it.
void add_fingerprint_option(CLI::App &sub, std::optional<std::string> &fingerprint);
// --no-huge-pages: leave the model's mapping with the pages it has rather
// than collapse it into huge pages.
void add_huge_pages_option(CLI::App &sub, huge_pages &pages);

}  // namespace halvo_tool

#endif
