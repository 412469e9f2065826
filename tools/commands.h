// The subcommands. Each add_* function declares one subcommand's options on
// the application and returns what runs it once the command line has been
// parsed; run returns the exit status or throws usage_error or failure.
#ifndef HALVO_TOOLS_COMMANDS_H
#define HALVO_TOOLS_COMMANDS_H

#include <CLI/CLI.hpp>
#include <functional>

namespace halvo_tool {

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

}  // namespace halvo_tool

#endif
