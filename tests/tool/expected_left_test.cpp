// The search progress line's estimate against the table of cases in
// tests/data/expected_left_cases.tsv, which halvo.distributed's line is held
// to as well.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "progress_line.h"

namespace {

TEST(ExpectedLeft, TheSharedTableOfCases) {
  std::ifstream in(HALVO_TEST_DATA_DIR "/expected_left_cases.tsv", std::ios::binary);
  int number = 0, cases = 0;
  for (std::string line; std::getline(in, line);) {
    number++;
    if (line.empty() || line[0] == '%') continue;
    SCOPED_TRACE("table line " + std::to_string(number));
    std::istringstream fields(line);
    std::string tried, zero_bits, rate, words;
    ASSERT_TRUE(std::getline(fields, tried, '\t') && std::getline(fields, zero_bits, '\t') &&
                std::getline(fields, rate, '\t') && std::getline(fields, words))
        << "not four fields";
    if (words == "(nothing)") words.clear();
    EXPECT_EQ(halvo_tool::expected_left(std::stoull(tried), std::stoi(zero_bits), std::stod(rate)),
              words);
    cases++;
  }
  EXPECT_GT(cases, 0) << "no cases read from " HALVO_TEST_DATA_DIR;
}

}  // namespace
