#include "support/text.hpp"

#include <string_view>

#include <gtest/gtest.h>

TEST(Trim, DropsTheGivenCharactersAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view drop;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"  a b \t", support::WHITE_SPACE, "a b"},
      {"\n\r\f\vword\n", support::WHITE_SPACE, "word"},
      {" \t ", support::WHITE_SPACE, ""},
      {"", support::WHITE_SPACE, ""},
      {"x", support::WHITE_SPACE, "x"},
      // Header values keep a line break: only blanks and tabs are optional white space there.
      {"\t gzip \n", support::BLANKS, "gzip \n"},
      {" application/json ", support::BLANKS, "application/json"},
  };
  for (const Case& c : cases) EXPECT_EQ(support::trim(c.text, c.drop), c.trimmed) << c.text;
  EXPECT_EQ(support::trim(" default \f"), "default");
}
