#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hotlaunch/platform/desktop/sqlite_settings.h"
#include "hotlaunch/platform/testing/memory_settings.h"
#include "hotlaunch/platform/testing/temp_dir.h"

namespace hotlaunch::platform {
namespace {

using testing::TempDir;

std::string SettingsFile(const TempDir& dir) {
  return (dir.path() / "settings.sqlite").string();
}

TEST(SqliteSettingsTest, SavedValuesSurviveReopeningAndUnsavedOnesDoNot) {
  TempDir dir;
  {
    SqliteSettings s(SettingsFile(dir));
    s.SetInt("GameLauncher", 1);
    s.SetString("DeviceId", "abc-\xE4\xB8\xAD");
    s.Save();
    s.SetInt("Unsaved", 5);
  }
  SqliteSettings s(SettingsFile(dir));
  EXPECT_EQ(s.GetInt("GameLauncher", 0), 1);
  EXPECT_EQ(s.GetString("DeviceId", ""), "abc-\xE4\xB8\xAD");
  EXPECT_EQ(s.GetInt("Unsaved", -7), -7);
}

template <class S>
void CheckKinds(S& s) {
  EXPECT_EQ(s.GetInt("missing", 42), 42);
  EXPECT_EQ(s.GetString("missing", "dflt"), "dflt");
  s.SetString("k", "text");
  EXPECT_EQ(s.GetInt("k", 3), 3);  // a text read as an integer gives the default
  s.SetInt("k", 9);                // and setting the other kind replaces it
  EXPECT_EQ(s.GetString("k", "none"), "none");
  EXPECT_EQ(s.GetInt("k", 0), 9);
}

TEST(SettingsTest, KindsDoNotMixInEitherStore) {
  TempDir dir;
  SqliteSettings sqlite(SettingsFile(dir));
  CheckKinds(sqlite);
  testing::MemorySettings memory;
  CheckKinds(memory);
}

TEST(SqliteSettingsTest, DamagedFileIsReportedByNameAndLeftAsItWas) {
  TempDir dir;
  const std::string file = SettingsFile(dir);
  const std::string garbage(4096, 'x');
  std::ofstream(file, std::ios::binary) << garbage;
  try {
    SqliteSettings s(file);
    FAIL() << "opened a damaged settings file";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
  std::ifstream in(file, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, garbage);
}

TEST(SqliteSettingsTest, UnwritableLocationIsReportedByName) {
  TempDir dir;
  const std::string file = (dir.path() / "no-such-dir" / "settings.sqlite").string();
  try {
    SqliteSettings s(file);
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace hotlaunch::platform
