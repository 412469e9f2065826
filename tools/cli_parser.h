// The option parser (CLI11) behind the few calls the tool makes of it. Its
// header is large and compiles into every file that includes it: only
// cli_parser.cpp does. The calls are named as CLI11 names them and do what
// CLI11's do; the handles are pointers to the parser's own objects, which
// the parser keeps for its lifetime.
#ifndef HALVO_TOOLS_CLI_PARSER_H
#define HALVO_TOOLS_CLI_PARSER_H

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace halvo_tool {

// An option or flag declared on a command.
class cli_option {
 public:
  explicit cli_option(CLI::Option *o) : o_(o) {}

  cli_option required(bool value = true) const;
  cli_option type_name(const std::string &name) const;
  // The default shown in help; the value itself is the variable's.
  cli_option default_str(const std::string &text) const;
  cli_option excludes(cli_option other) const;
  cli_option needs(cli_option other) const;
  // Called with each value given, as it is parsed.
  cli_option each(const std::function<void(const std::string &)> &take) const;

  // The number of times it was given.
  size_t count() const;
  // Throws the parser's own error for a required option not given, as the
  // parse does: for a callback that runs during the parse.
  [[noreturn]] void throw_required() const;

 private:
  CLI::Option *o_;
};

// The program or one of its subcommands.
class cli_command {
 public:
  explicit cli_command(CLI::App *app) : app_(app) {}

  cli_command add_subcommand(const std::string &name, const std::string &description) const;
  void require_subcommand(size_t min, size_t max) const;
  cli_option set_version_flag(const std::string &names, const std::string &version) const;

  cli_option add_option(const std::string &names, std::string &value,
                        const std::string &help) const;
  cli_option add_option(const std::string &names, std::optional<std::string> &value,
                        const std::string &help) const;
  // An option whose values go to each() alone.
  cli_option add_option(const std::string &names, const std::string &help) const;
  cli_option add_flag(const std::string &names, bool &value, const std::string &help) const;
  cli_option add_flag_callback(const std::string &names, const std::function<void()> &given,
                               const std::string &help) const;
  cli_option get_option(const std::string &name) const;

  // Runs once the whole command line is parsed, within the parse: it may
  // throw the parser's errors (cli_option::throw_required).
  void parse_complete_callback(const std::function<void()> &check) const;
  void footer(const std::string &text) const;
  std::string get_footer() const;

  const std::string &get_name() const;
  // Named on the command line parsed (so far, when the parse failed).
  bool parsed() const;

 private:
  CLI::App *app_;
};

// The parser of the program's command line.
class cli_parser {
 public:
  cli_parser(const std::string &description, const std::string &name);
  ~cli_parser();
  cli_parser(const cli_parser &) = delete;
  cli_parser &operator=(const cli_parser &) = delete;

  cli_command program() const { return cli_command(app_.get()); }

  // Parses the arguments into the options declared. Returns nothing when
  // they chose a command to run, or the text they asked for (help or the
  // version) as the parser would print it; throws usage_error (errors.h)
  // with the parser's message when they are not a valid command line.
  std::optional<std::string> parse(int argc, char **argv) const;

 private:
  std::unique_ptr<CLI::App> app_;
};

}  // namespace halvo_tool

#endif
