// halvo: the library's work from a shell. Exit status 0 on success, 1 on
// failure (a file that cannot be used, a digest that does not verify, a
// search that finds nothing), 2 on a usage error.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <vector>

#include "cli.h"

using namespace halvo_tool;

int main(int argc, char **argv) {
  CLI::App app{"halvo: digests of a binarised, gated network stored in a model file.", "halvo"};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", HALVO_VERSION);
  app.footer("Run 'halvo COMMAND --help' for the options of a command.");
  const std::vector<command> commands = {add_gen(app),    add_info(app),   add_hash(app),
                                         add_verify(app), add_search(app), add_bench(app)};
  // CLI11 would only say that a command is required.
  const auto known = [&](const char *name) {
    return std::any_of(commands.begin(), commands.end(),
                       [&](const command &c) { return c.app->get_name() == name; });
  };
  if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
    std::fprintf(stderr,
                 "halvo: unknown command '%s'; the commands are gen, info, hash, verify, search "
                 "and bench\nRun 'halvo --help' for more information.\n",
                 argv[1]);
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }

  for (const command &c : commands) {
    if (!c.app->parsed()) continue;
    const std::string name = "halvo " + c.app->get_name();
    try {
      const int status = c.run();
      // Output lost to a full disk or a closed pipe is a failure, not a result.
      if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw failure(system_message("cannot write the output", errno));
      return status;
    } catch (const usage_error &e) {
      std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", name.c_str(), e.what(),
                   name.c_str());
      return kExitUsage;
    } catch (const failure &e) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
      return kExitFailure;
    } catch (const std::bad_alloc &) {
      std::fprintf(stderr, "%s: out of memory\n", name.c_str());
      return kExitFailure;
    }
  }
  return kExitUsage;
}
