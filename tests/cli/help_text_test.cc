#include "cli/help_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ossimar {
namespace {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::size_t IndexOf(const std::vector<std::string>& lines,
                    const std::string& line) {
  return static_cast<std::size_t>(std::ranges::find(lines, line) -
                                  lines.begin());
}

TEST(HelpTextTest, HasTheDocumentedShape) {
  const std::vector<std::string> lines = Lines(kHelpText);
  // The 66 lines of the original text, the five that tell of check, the
  // five of status and the five of sync.
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_FALSE(kHelpText.ends_with('\n'));
  EXPECT_EQ(lines.front(), "OSSIMAR");
  EXPECT_EQ(lines.back(), "\tThe tool will prompt you for your password.");

  // Sections in order, each heading on a line of its own.
  const std::size_t instructions = IndexOf(lines, "\tINSTRUCTIONS");
  const std::size_t set = IndexOf(lines, "\tSET");
  const std::size_t del = IndexOf(lines, "\tDELETE");
  const std::size_t favicon = IndexOf(lines, "\tSET FAVICON");
  ASSERT_LT(instructions, set);
  ASSERT_LT(set, del);
  ASSERT_LT(del, favicon);
  ASSERT_LT(favicon, lines.size());
  EXPECT_EQ(lines[1].find('\t'), 0u);
  EXPECT_EQ(lines[2], "\t");
  const std::size_t alternative = IndexOf(lines, "\t--OR--");
  EXPECT_GT(alternative, set);
  EXPECT_LT(alternative, del);

  // Every line after the title starts with a tab; the only empty lines
  // are the two inside the favicon section.
  std::vector<std::size_t> empty;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(i + 1);
    if (lines[i].empty()) {
      empty.push_back(i);
      continue;
    }
    EXPECT_EQ(lines[i][0], '\t');
  }
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_GT(empty[0], favicon);
  EXPECT_GT(empty[1], favicon);
}

TEST(HelpTextTest, ExamplesUseThePlaceholders) {
  const std::vector<std::string> lines = Lines(kHelpText);
  const std::string tenant = "11111111-2222-3333-4444-555555555555";
  const std::string examples[] = {
      "\tossimar set -u admin@example.com -tenantID " + tenant +
          " -cert cert.pem -key myKey.key -cname branding.example.com",
      "\tossimar set -u admin@example.com -tenantID " + tenant +
          " -cname branding.example.com -useLetsencrypt=true",
      "\tossimar delete -u admin@example.com -tenantID " + tenant,
      "\tossimar favicon -u admin@example.com -icon example.png -cname "
      "branding.example.com",
  };
  std::size_t previous = 0;
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    const std::size_t at = IndexOf(lines, example);
    ASSERT_LT(at, lines.size());
    EXPECT_GT(at, previous);
    previous = at;
  }
  // Each sub-command's part ends by telling about the password prompt.
  EXPECT_EQ(std::ranges::count(lines,
                               "\tThe tool will prompt you for your password."),
            3);
}

}  // namespace
}  // namespace ossimar
