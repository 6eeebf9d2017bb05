// SPDX-License-Identifier: MIT
// The exclusion rules as tar --exclude reads them: a glob against the name
// and against the relative path, directory rules only for directories, the
// root a drive lies at, case folded only for names without case.
#include "platform/text/exclusion_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::ExclusionRules;

struct MatchCase {
  const char* rulesText;
  const char* path;
  bool directory;
  bool foldCase;
  bool excluded;
};

TEST(ExclusionRules, MatchNameOrRelativePath) {
  const MatchCase cases[] = {
      {"exclude=*.txt", "readme.txt", false, false, true},
      {"exclude=*.txt", "Cool Games/readme.txt", false, false, true},  // by its name
      {"exclude=*.txt", "readme.txt.com", false, false, false},
      {"exclude=*.txt", "README.TXT", false, false, false},      // host names keep their case
      {"exclude=*.txt", "GAMES/README.TXT", false, true, true},  // DOS names have none
      {"exclude=Cool Games/*.com", "Cool Games/play.com", false, false, true},
      {"exclude=Cool Games/*.com", "Other/play.com", false, false, false},
      {"exclude=*/play.com", "a/b/play.com", false, false, true},  // "*" also matches "/"
      {"exclude=docs", "docs", true, false, true},                 // --exclude takes folders too
      {"exclude-dir=docs", "docs", true, false, true},
      {"exclude-dir=docs", "docs", false, false, false},  // a file named so stays
      {"exclude-dir=docs", "a/docs", true, false, true},
      {"exclude-dir=a/docs", "b/docs", true, false, false},
      {"exclude=loose/*.COM\nroot=loose", "BAD.COM", false, false, true},  // the drive's root below the walk's
      {"exclude=loose/*.COM\nroot=tidy", "BAD.COM", false, false, false},
      {"exclude=[ab]?.img", "a1.img", false, false, true},
      {"", "anything", true, false, false},
  };
  for (const MatchCase& c : cases) {
    ExclusionRules rules;
    std::string error;
    ASSERT_TRUE(text::ParseExclusionRules(c.rulesText, rules, error)) << error;
    EXPECT_EQ(text::ExcludedByRules(rules, c.path, c.directory, c.foldCase), c.excluded)
        << c.rulesText << " / " << c.path;
  }
}

TEST(ExclusionRules, TextRoundTripAndRefusals) {
  ExclusionRules rules;
  rules.any = {"*.txt", "a b/*"};
  rules.directories = {"docs"};
  rules.root = "loose";
  std::string text, error;
  ASSERT_TRUE(text::ExclusionRulesText(rules, text));
  ExclusionRules back;
  ASSERT_TRUE(text::ParseExclusionRules(text, back, error)) << error;
  EXPECT_EQ(back.any, rules.any);
  EXPECT_EQ(back.directories, rules.directories);
  EXPECT_EQ(back.root, "loose");
  EXPECT_EQ(text::ExcludingRule(back, "x/docs", true, false), "--exclude-dir docs");
  EXPECT_EQ(text::ExcludingRule(back, "x/a.txt", false, false), "--exclude *.txt");

  rules.any = {"bad\nglob"};
  EXPECT_FALSE(text::ExclusionRulesText(rules, text));
  for (const char* wrong : {"exclude=", "frobnicate=x", "exclude"}) {
    EXPECT_FALSE(text::ParseExclusionRules(wrong, back, error)) << wrong;
    EXPECT_NE(error.find("DOS_EXCLUDE"), std::string::npos) << error;
  }
}

}  // namespace
