/*
 * Forwards calls to the CLI11 object behind a handle and wraps the option that comes back, so
 * settings can be chained. The methods are const because a handle holds only a pointer; what
 * changes is the App or Option behind it. Options are declared first, then parse() fills the bound
 * variables and runs the callbacks.
 */
#include "cli_parser.h"

#include <CLI/CLI.hpp>
#include <sstream>

#include "errors.h"

namespace halvo_tool {

cli_option cli_option::required(bool value) const {
  return cli_option(o_->required(value));
}

cli_option cli_option::type_name(const std::string &name) const {
  return cli_option(o_->type_name(name));
}

cli_option cli_option::default_str(const std::string &text) const {
  return cli_option(o_->default_str(text));
}

// CLI11 records the exclusion on both options, so declaring it on one is enough.
cli_option cli_option::excludes(cli_option other) const {
  return cli_option(o_->excludes(other.o_));
}

cli_option cli_option::needs(cli_option other) const {
  return cli_option(o_->needs(other.o_));
}

// The lambda keeps its own copy of `take`, which may be a temporary; whatever `take` captured by
// reference must still live during the parse.
cli_option cli_option::each(const std::function<void(const std::string &)> &take) const {
  return cli_option(o_->each([take](const std::string &value) { take(value); }));
}

size_t cli_option::count() const {
  return o_->count();
}

// RequiredError is a ParseError, so when thrown within the parse it reaches the catch in parse()
// and leaves as usage_error.
void cli_option::throw_required() const {
  throw CLI::RequiredError(o_->get_name());
}

cli_command cli_command::add_subcommand(const std::string &name,
                                        const std::string &description) const {
  return cli_command(app_->add_subcommand(name, description));
}

void cli_command::require_subcommand(size_t min, size_t max) const {
  app_->require_subcommand(min, max);
}

cli_option cli_command::set_version_flag(const std::string &names,
                                         const std::string &version) const {
  return cli_option(app_->set_version_flag(names, version));
}

cli_option cli_command::add_option(const std::string &names, std::string &value,
                                   const std::string &help) const {
  return cli_option(app_->add_option(names, value, help));
}

cli_option cli_command::add_option(const std::string &names, std::optional<std::string> &value,
                                   const std::string &help) const {
  return cli_option(app_->add_option(names, value, help));
}

// `help` must stay const: CLI11 takes a const string here as the description, but a mutable one as
// the variable to fill.
cli_option cli_command::add_option(const std::string &names, const std::string &help) const {
  return cli_option(app_->add_option(names, help));
}

cli_option cli_command::add_flag(const std::string &names, bool &value,
                                 const std::string &help) const {
  return cli_option(app_->add_flag(names, value, help));
}

cli_option cli_command::add_flag_callback(const std::string &names,
                                          const std::function<void()> &given,
                                          const std::string &help) const {
  return cli_option(app_->add_flag_callback(names, given, help));
}

cli_option cli_command::get_option(const std::string &name) const {
  return cli_option(app_->get_option(name));
}

void cli_command::parse_complete_callback(const std::function<void()> &check) const {
  app_->parse_complete_callback(check);
}

void cli_command::footer(const std::string &text) const {
  app_->footer(text);
}

std::string cli_command::get_footer() const {
  return app_->get_footer();
}

const std::string &cli_command::get_name() const {
  return app_->get_name();
}

bool cli_command::parsed() const {
  return app_->parsed();
}

cli_parser::cli_parser(const std::string &description, const std::string &name)
    : app_(std::make_unique<CLI::App>(description, name)) {}

// Defined here, where CLI::App is complete, since the unique_ptr's deleter needs the full type.
cli_parser::~cli_parser() = default;

std::optional<std::string> cli_parser::parse(int argc, char **argv) const {
  try {
    app_->parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::ParseError &e) {
    // CLI11 reports help and version by throwing too, with exit code 0; a missing required option,
    // for one, has a nonzero code.
    if (e.get_exit_code() != 0) throw halvo_services::usage_error(e.what());
    // Help and the version are what the parser prints for them.
    std::ostringstream text, errors;
    // exit() only writes the message to the given streams and returns a code; the process goes on.
    app_->exit(e, text, errors);
    return text.str();
  }
}

}  // namespace halvo_tool
