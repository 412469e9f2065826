// --batch FILE on verify and hash: its options, declared on each command,
// and the run, which the command calls with its model open.
#ifndef HALVO_TOOLS_CMD_LINES_H
#define HALVO_TOOLS_CMD_LINES_H

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "halvo.h"
#include "line_format.h"

namespace halvo_tool {

struct lines_options {
  explicit lines_options(line_kind k) : kind(k) {}
  line_kind kind;
  std::string file;  // "-" for standard input
  std::string threads;
  bool active = false;  // --batch was given
  // verify's --zero-bits: the least a right digest must have to be OK;
  // set, the verdicts and the summary count the digests with fewer.
  std::optional<int> min_zero_bits;
};

// Declares --batch FILE and --threads T on `sub`. The options in `single`
// describe one evaluation on the command line and are refused beside
// --batch; those in `required` must be given without it.
void add_lines_options(cli_command sub, lines_options &b, const std::vector<cli_option> &single,
                       const std::vector<cli_option> &required);

// Opens the model at `path` (refused unless its fingerprint is `fingerprint`,
// when that is given; its pages as `pages` says) and streams the lines of --batch through it to
// standard output, with a summary on standard error. Exit status 2 when a
// line was malformed, else 1 when a digest did not verify, else 0; throws
// failure when the input cannot be read, the output cannot be written, a
// signal stopped the run or the model changed while in use. With
// min_zero_bits, a right digest with fewer zero bits counts as one that did
// not verify.
int run_lines(const std::string &path, const std::optional<std::string> &fingerprint,
              huge_pages pages, const lines_options &b, bool json);

}  // namespace halvo_tool

#endif
