/*
 * Checks that InlineText behaves like an ordinary string whether its text fits inline or not, and
 * that BlockStore keeps elements in place as it grows. The text tests run over kTexts, whose
 * lengths lie below, at and above the limit of 8.
 */
#include "hotlaunch/base/inline_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hotlaunch/base/block_store.h"

namespace hotlaunch::base {
namespace {

using Text = InlineText<8>;

// Texts on both sides of the inline limit, so that every copy and assignment moves between
// the inline bytes and a heap block (under the sanitizers a slip shows as a leak or a
// use after free).
const std::string kTexts[] = {"", "a", "12345678", "123456789", std::string(100, 'x') + "end"};

// Pairs each text with each other one and itself, 25 pairs, so assignment is tried from and to
// both kinds of storage.
TEST(InlineTextTest, HoldsEveryTextExactlyThroughCopiesMovesAndAssignments) {
  for (const std::string& from : kTexts) {
    for (const std::string& to : kTexts) {
      Text a(from);
      EXPECT_EQ(a.view(), from);
      Text copy(a);
      Text moved(std::move(copy));
      EXPECT_EQ(moved, from);
      Text assigned(to);
      // The target already holds `to`, so its former content has to be given up, for instance a
      // heap block replaced by an inline text.
      assigned = a;
      EXPECT_EQ(assigned, from) << to;
      Text moveAssigned(to);
      moveAssigned = std::move(assigned);
      EXPECT_EQ(moveAssigned, from) << to;
      Text fromText(to);
      fromText = std::string_view(from);
      EXPECT_EQ(fromText.str(), from) << to;
      EXPECT_EQ(fromText.size(), from.size());
    }
  }
}

TEST(InlineTextTest, AssigningAPieceOfItselfKeepsThePiece) {
  for (const std::string& text : kTexts) {
    Text t(text);
    const Text& self = t;
    // Going through a const reference selects copy assignment from the object itself.
    t = self;
    EXPECT_EQ(t, text);
    // substr(1) on an empty text would throw std::out_of_range.
    if (text.empty()) continue;
    // The right side views t's own bytes, so they must not be released or overwritten before they
    // are copied. "123456789" shrinks to 8 bytes here and crosses the inline limit.
    t = t.view().substr(1);
    EXPECT_EQ(t, text.substr(1));
  }
}

TEST(InlineTextTest, ReadsAsAText) {
  const Text t("dir/a.bin");  // longer than the inline bytes
  EXPECT_EQ("/s/" + t, "/s/dir/a.bin");
  EXPECT_EQ(t + "?v=1", "dir/a.bin?v=1");
  EXPECT_EQ(std::string(t), "dir/a.bin");
  EXPECT_EQ(t.front(), 'd');
  EXPECT_EQ(t.find('/'), 3u);
  EXPECT_TRUE(std::string("dir/a.bin") == t);
  // A prefix with one character less must not compare equal.
  EXPECT_FALSE(t == "dir/a.bi");
  EXPECT_TRUE(Text().empty());
}

TEST(BlockStoreTest, ElementsKeepTheirAddressesAndOrderAcrossBlocks) {
  BlockStore<std::string> store;
  std::vector<const std::string*> where;
  // Keeps the address of each element as it is added, to compare after all the growth.
  for (int i = 0; i < 5000; ++i) where.push_back(&store.emplace_back(std::to_string(i)));
  ASSERT_EQ(store.size(), 5000u);
  int i = 0;
  for (const std::string& s : store) {
    EXPECT_EQ(&s, where[static_cast<size_t>(i)]);
    EXPECT_EQ(&store[static_cast<size_t>(i)], where[static_cast<size_t>(i)]);
    // The increment stands in the last check because the two above still need the same i.
    EXPECT_EQ(s, std::to_string(i++));
  }
  BlockStore<std::string> copy(store);
  // With both end iterators given, equal also fails on different lengths.
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), store.begin(), store.end()));
  BlockStore<std::string> moved(std::move(copy));
  EXPECT_EQ(moved.size(), 5000u);
  EXPECT_EQ(moved.back(), "4999");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  // A cleared store has to be usable again, starting from index 0.
  moved.reserve(40);
  moved.push_back("again");
  EXPECT_EQ(moved[0], "again");
}

}  // namespace
}  // namespace hotlaunch::base
