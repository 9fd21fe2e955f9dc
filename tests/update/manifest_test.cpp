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
