// The command line: the subcommands and the options several of them share.
// The errors and the value parsers are the services' (errors.h, values.h).
#ifndef HALVO_TOOLS_CLI_H
#define HALVO_TOOLS_CLI_H

#include <functional>
#include <optional>
#include <string>

#include "cli_parser.h"
#include "errors.h"
#include "huge_pages.h"
#include "values.h"

namespace halvo_tool {

// The tool is the services' front end: their names are its own.
using namespace halvo_services;

// Each add_* function declares one subcommand's options on the program
// and returns what runs it once the command line has been parsed; run
// returns the exit status or throws usage_error or failure.
struct command {
  cli_command app;
  std::function<int()> run;
};

command add_gen(cli_command program);
command add_info(cli_command program);
command add_hash(cli_command program);
command add_verify(cli_command program);
command add_search(cli_command program);
command add_bench(cli_command program);

// The options several commands share, declared alike in each: MODEL (a
// required positional), --seed HEX (required, 32 bytes) and --threads T (all
// cores when not given; `help` says what the threads run).
void add_model_option(cli_command sub, std::string &model);
void add_seed_option(cli_command sub, std::string &seed);
void add_threads_option(cli_command sub, std::string &threads, const std::string &help);
// --fingerprint HEX, optional: the model's fingerprint as info prints it.
// Given, even empty, it holds a value; parse_fingerprint judges it.
void add_fingerprint_option(cli_command sub, std::optional<std::string> &fingerprint);
// --no-huge-pages: leave the model's mapping with the pages it has rather
// than collapse it into huge pages.
void add_huge_pages_option(cli_command sub, huge_pages &pages);

}  // namespace halvo_tool

#endif
