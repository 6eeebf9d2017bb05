// SPDX-License-Identifier: MIT
// The collection's side of the exclusions: archive members left out by a
// folder on their way, listed items by their name or each level's path,
// and an excluded entry's host path named as a path inside its item.
#include "collection/exclude.h"

#include <gtest/gtest.h>

#include <string>

namespace collection {
namespace {

text::ExclusionRules Rules() {
  text::ExclusionRules rules;
  rules.any = {"*.txt", "Cool Games/*.com", "inner.zip"};
  rules.directories = {"docs"};
  return rules;
}

TEST(Exclusions, MembersByTheirPathOrAFolderOnTheirWay) {
  struct Case {
    const char* member;
    bool excluded;
  };
  for (const Case& c : {Case{"readme.txt", true}, Case{"a/b/readme.txt", true}, Case{"Cool Games/x.com", true},
                        Case{"Other/x.com", false}, Case{"docs/x.com", true}, Case{"a/docs/b/x.com", true},
                        Case{"docs.com", false}, Case{"x/inner.zip", true}, Case{"inner.zip.bak", false}})
    EXPECT_EQ(MemberExcluded(Rules(), c.member), c.excluded) << c.member;
  EXPECT_FALSE(MemberExcluded(text::ExclusionRules{}, "readme.txt"));
}

TEST(Exclusions, ListedItemsByNameOrLevelPath) {
  struct Case {
    const char* name;
    Kind kind;
    const char* root;
    const char* rule;  // empty: scanned
  };
  const Case cases[] = {
      {"/c/coll/readme.txt", Kind::File, "", "--exclude *.txt"},
      {"/c/coll/docs", Kind::Folder, "", "--exclude-dir docs"},
      {"/c/coll/docs", Kind::Floppy, "", ""},  // a file named so is no folder
      {"/c/coll/a.zip//docs/disk.img", Kind::Floppy, "", "--exclude-dir docs"},
      {"/c/coll/a.zip//inner.zip//disk.img", Kind::Floppy, "", "--exclude inner.zip"},
      {"/c/coll/a.zip//x.zip//Cool Games/y.img", Kind::Floppy, "", ""},  // *.com only
      {"/c/coll/x/Cool Games", Kind::Folder, "x/Cool Games", ""},
      {"/c/coll/games", Kind::Folder, "old/docs/games", "--exclude-dir docs"},  // a folder on its way
      {"/c/coll/docs", Kind::Folder, "old/docs", "--exclude-dir docs"},
  };
  for (const Case& c : cases) {
    Item item;
    item.name = c.name;
    item.kind = c.kind;
    item.root = c.root;
    EXPECT_EQ(ListedItemExclusion(item, Rules()), c.rule) << c.name;
  }
}

TEST(Exclusions, HostPathsAsPathsInsideTheItem) {
  struct Case {
    const char* item;
    const char* host;
    const char* inside;
  };
  for (const Case& c : {Case{"/c/loose", "/c/loose/BAD.COM", "BAD.COM"},
                        Case{"/c/p.zip", "/c/p.zip//Cool Games/readme.txt", "Cool Games/readme.txt"},
                        Case{"/c/d.img", "/c/d.img:\\GAMES\\PAC.COM", "GAMES\\PAC.COM"},
                        Case{"/c/p.zip//in.zip", "/c/p.zip//in.zip//x/y.com", "x/y.com"},
                        Case{"/c/loose", "/elsewhere/x", "/elsewhere/x"}})
    EXPECT_EQ(PathInsideItem(c.item, c.host), c.inside) << c.host;
}

}  // namespace
}  // namespace collection
