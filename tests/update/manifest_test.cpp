#include <gtest/gtest.h>

#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using launcher::LoadDll;
using test::UpdateHost;

TEST(ManifestTest, ReadingRule) {
  UpdateHost h("http://127.0.0.1:9/");
  LoadDll& l = *h.scene.launcher;
  LoadDll::ResMap map;
  l.LoadResourceMap(
      "{'a.txt','aaa','12'}\n"
      "{'b.bin','bbb','7'}\r\n"
      "\n"
      "x\n"
      "{}\n"
      "{'two','fields'}\n"
      "{'n.txt','nnn','big'}\n"
      "{'a.txt','a2','13'}\n"
      "{'extra','eee','1','more','fields'}",
      map);
  ASSERT_EQ(map.size(), 3u);
  auto it = map.begin();
  EXPECT_EQ(it->first, "a.txt");    // the repeated path keeps its first place …
  EXPECT_EQ(it->second.md5, "a2");  // … with the later line's values
  EXPECT_EQ(it->second.size, 13);
  ++it;
  EXPECT_EQ(it->first, "b.bin");
  EXPECT_EQ(it->second.size, 7);
  ++it;
  EXPECT_EQ(it->first, "extra");
  EXPECT_EQ(it->second.pack, 0);
  EXPECT_EQ(it->second.priority, 0);
  for (const char* bad : {"{}", "{'two','fields'}", "{'n.txt','nnn','big'}"})
    EXPECT_TRUE(h.host.log().Has(platform::LogLevel::Warning, std::string("invalid line: ") + bad))
        << bad;
  EXPECT_TRUE(h.host.log().Containing("invalid line: x").empty());  // one character: skipped

  LoadDll::ResMap none;
  l.LoadResourceMap("", none);
  EXPECT_TRUE(h.host.log().Has(platform::LogLevel::Warning, "Can't load file_list"));
}

// Quoting and sizes off the usual shape, paths and digests longer than an entry holds in
// place, and repeated paths: each line alone, then all of them in one manifest.
TEST(ManifestTest, ReadingRuleOffTheUsualShape) {
  const std::string longPath = "assets/" + std::string(60, 'p') + "/file.bin";
  const std::string longMd5 = std::string(64, 'f');
  struct Case {
    std::string line;
    bool valid;
    std::string path, md5;
    int32_t size;
  };
  const Case cases[] = {
      {"{'p','m','5'}", true, "p", "m", 5},
      {"{'p','m','5'}\r", true, "p", "m", 5},
      {"{p,m,'5'}", true, "p", "m", 5},            // unquoted fields
      {"{'it''s','m','1'}", true, "its", "m", 1},  // every apostrophe goes
      {"{'a'b','m','1'}", true, "ab", "m", 1},
      {"{p','m','1'}", true, "p", "m", 1},     // an apostrophe at one end only
      {"{'p','m',' 7 '}", true, "p", "m", 7},  // blanks around the size
      {"{'p','m','+7'}", true, "p", "m", 7},
      {"{'p','m','-7'}", true, "p", "m", -7},
      {"{'p','m','999999999'}", true, "p", "m", 999999999},
      {"{'p','m','2147483647'}", true, "p", "m", 2147483647},
      {"{'p','m','0012'}", true, "p", "m", 12},
      {"{'','m','1'}", true, "", "m", 1},  // empty path: the storage rule refuses it later
      {"{'" + longPath + "','" + longMd5 + "','3'}", true, longPath, longMd5, 3},
      {"{'p','m','2147483648'}", false, "", "", 0},  // beyond 32 bits
      {"{'p','m',''}", false, "", "", 0},
      {"{'p','m','1x'}", false, "", "", 0},
      {"{'p','m','zzzzzzzzz'}", false, "", "", 0},
      {"{'a,b','m','1'}", false, "", "", 0},  // a comma splits the path
      {"{'p','m','1'", false, "", "", 0},     // no closing brace: the size loses its digit
      {"{}\r", false, "", "", 0},
  };
  for (const Case& c : cases) {
    UpdateHost h("http://127.0.0.1:9/");
    LoadDll::ResMap map;
    h.scene.launcher->LoadResourceMap(c.line, map);
    if (!c.valid) {
      EXPECT_TRUE(map.empty()) << c.line;
      EXPECT_TRUE(h.host.log().Has(platform::LogLevel::Warning, "invalid line: " + c.line))
          << c.line;
      continue;
    }
    ASSERT_EQ(map.size(), 1u) << c.line;
    const LoadDll::ResInfo* entry = map.Find(c.path);
    ASSERT_NE(entry, nullptr) << c.line;
    EXPECT_EQ(entry->md5Path, c.path) << c.line;
    EXPECT_EQ(entry->md5, c.md5) << c.line;
    EXPECT_EQ(entry->size, c.size) << c.line;
    EXPECT_TRUE(h.host.log().Containing("invalid line").empty()) << c.line;
  }

  // Repeated paths, short and long, each taking the later line's values in its first place,
  // a digest changing between held in place and on the heap.
  UpdateHost h("http://127.0.0.1:9/");
  LoadDll::ResMap map;
  std::string text;
  for (const Case& c : cases) text += c.line + "\n";
  text += "{'p','" + longMd5 + "','40'}\n{'" + longPath + "','m2','41'}\n{'z','m','1'}\n";
  h.scene.launcher->LoadResourceMap(text, map);
  std::vector<std::string> order;
  for (const auto& [path, entry] : map) order.push_back(path);
  EXPECT_EQ(order, (std::vector<std::string>{"p", "its", "ab", "", longPath, "z"}));
  EXPECT_EQ(map.Find("p")->md5, longMd5);
  EXPECT_EQ(map.Find("p")->size, 40);
  EXPECT_EQ(map.Find(longPath)->md5, "m2");
  EXPECT_EQ(map.Find(longPath)->size, 41);
}

TEST(ManifestTest, ServerReaderIsSilentAboutBadLines) {
  UpdateHost h("http://127.0.0.1:9/");
  test::WriteFile(h.storage / "dllfiles.txt", "{'two','fields'}\n{'a','m','1'}\n");
  EXPECT_TRUE(h.scene.launcher->LoadServerResourceMap());
  EXPECT_EQ(h.scene.launcher->m_gameResDict.size(), 1u);
  EXPECT_TRUE(h.host.log().Containing("invalid line").empty());
  platform::DeleteFile((h.storage / "dllfiles.txt").string());
  EXPECT_FALSE(h.scene.launcher->LoadServerResourceMap());  // unreadable is not "no files"
}

TEST(ManifestTest, TornTemporaryListIsCutBeforeItIsRead) {
  struct Case {
    std::string before, after;
    size_t entries;
  };
  const Case cases[] = {
      {"{'a','m','1'}\n{'b','n','1'}\n", "{'a','m','1'}\n{'b','n','1'}\n", 2},
      {"{'a','m','1'}\n{'b','n", "{'a','m','1'}\n", 1},
      {"{'a','m','1'}\r\n{'b", "{'a','m','1'}\r", 1},
      {"{'a','m','1'}", "{'a','m','1'}", 1},
      {"{'a','m", "{", 0},
  };
  for (const Case& c : cases) {
    UpdateHost h("http://127.0.0.1:9/");
    test::WriteFile(h.storage / "tempdllfiles.txt", c.before);
    h.scene.launcher->LoadTempResourceMap();
    EXPECT_EQ(test::ReadText(h.storage / "tempdllfiles.txt"), c.after) << c.before;
    EXPECT_EQ(h.scene.launcher->m_tempResDict.size(), c.entries) << c.before;
  }
}

TEST(ManifestTest, StoragePathRule) {
  for (const char* good :
       {"a.txt", "dir/b.bin", "xhotfix/base.unity3d", "%2e%2e/x", "..a/b", "a../b", "./x"})
    EXPECT_TRUE(LoadDll::IsStoragePath(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "\\x", "a\\b", "../x", "a/../../x", "a/..", "..",
                          "C:x", "c:/x", "http://h/x", "a\x01z"})
    EXPECT_FALSE(LoadDll::IsStoragePath(bad)) << bad;
}

}  // namespace
}  // namespace hotlaunch::update
