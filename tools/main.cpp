// halvo: the library's work from a shell. Exit status 0 on success, 1 on
// failure (a file that cannot be used, a digest that does not verify, a
// search that finds nothing), 2 on a usage error.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "fault_exit.h"
#include "interrupts.h"
#include "output.h"

using namespace halvo_tool;

namespace {

// A closed standard stream would be the next descriptor opened, and a
// model or a report could end up in the other. Held by /dev/null opened
// read-only, it stays closed for writing: output to it fails.
void hold_standard_streams() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
}

// Help and the version go to std::cout; lost to a full disk or a closed
// stdout they are a failure like any other output. errno is cleared
// before they are written.
int print_help(const std::string &text) {
  errno = 0;
  std::cout << text;
  std::cout.flush();
  if (std::cout.fail() || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "halvo: cannot write the output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return kExitFailure;
  }
  return 0;
}

// The commands, the parser's subcommands of `program`.
std::vector<command> add_commands(cli_command program) {
  program.require_subcommand(1, 1);
  program.set_version_flag("-V,--version", HALVO_VERSION);
  std::vector<command> commands = {add_gen(program),    add_info(program),   add_hash(program),
                                   add_verify(program), add_search(program), add_bench(program)};
  // After the commands, which would inherit it.
  program.footer("Run 'halvo COMMAND --help' for the options of a command.");
  for (const command &c : commands) c.app.set_version_flag("-V,--version", HALVO_VERSION);
  return commands;
}

// CLI11 would only say that a command is required: a first argument that
// names no command is reported with the list of them.
bool unknown_command(int argc, char **argv, const std::vector<command> &commands) {
  const auto known = [&](const char *name) {
    return std::any_of(commands.begin(), commands.end(),
                       [&](const command &c) { return c.app.get_name() == name; });
  };
  if (argc <= 1 || argv[1][0] == '-' || known(argv[1])) return false;
  std::string names;
  for (size_t i = 0; i < commands.size(); i++)
    names += (i == 0 ? "" : i + 1 == commands.size() ? " and " : ", ") + commands[i].app.get_name();
  std::fprintf(stderr,
               "halvo: unknown command '%s'; the commands are %s\nRun 'halvo --help' for more "
               "information.\n",
               argv[1], names.c_str());
  return true;
}

// The status of a usage error the parser found: its errors are worded like
// the commands' own.
int parse_error_status(const std::vector<command> &commands, const usage_error &e) {
  std::string name = "halvo";
  for (const command &c : commands)
    if (c.app.parsed()) name += " " + c.app.get_name();
  std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", name.c_str(), e.what(),
               name.c_str());
  return kExitUsage;
}

// Runs the command the arguments chose, its failures reported under its
// name.
int run_command(const command &c) {
  const std::string name = "halvo " + c.app.get_name();
  exit_on_model_fault(name);
  try {
    const int status = c.run();
    // Output lost to a full disk or a closed pipe is a failure, not a result.
    standard_output().flush();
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

}  // namespace

int main(int argc, char **argv) {
  hold_standard_streams();
  // A reader that has gone is a failed write that every command reports
  // ("cannot write the output: Broken pipe", status 1), not a silent death.
  signal(SIGPIPE, SIG_IGN);
  // Once a command catches interrupts, a write held up by a reader that
  // does not read gives up on one.
  standard_output().set_stop(stop_request());
  const cli_parser parser("halvo: digests of a binarised, gated network stored in a model file.",
                          "halvo");
  const std::vector<command> commands = add_commands(parser.program());
  if (unknown_command(argc, argv, commands)) return kExitUsage;
  std::optional<std::string> asked;
  try {
    asked = parser.parse(argc, argv);
  } catch (const usage_error &e) {
    return parse_error_status(commands, e);
  }
  // Help and the version are parse results too.
  if (asked) return print_help(*asked);
  for (const command &c : commands)
    if (c.app.parsed()) return run_command(c);
  return kExitUsage;
}
