/*
 * Checks that the SQLite settings store keeps saved values, reports files it cannot use and copes
 * with another process's lock. Each test works on a file in its own temporary directory, often
 * opening a second store on it to see what really reached the disk. The rule that integers and
 * texts do not mix is run against the in-memory store too, so that both behave alike.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hotlaunch/ports/desktop/sqlite_settings.h"
#include "hotlaunch/ports/testing/memory_settings.h"
#include "hotlaunch/ports/testing/temp_dir.h"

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
    // The text ends in the three UTF-8 bytes of one character, to show that non-ASCII text comes
    // back byte for byte.
    s.SetString("DeviceId", "abc-\xE4\xB8\xAD");
    s.Save();
    // Set after the save, so it is lost when the store closes: closing does not save.
    s.SetInt("Unsaved", 5);
  }
  SqliteSettings s(SettingsFile(dir));
  EXPECT_EQ(s.GetInt("GameLauncher", 0), 1);
  EXPECT_EQ(s.GetString("DeviceId", ""), "abc-\xE4\xB8\xAD");
  EXPECT_EQ(s.GetInt("Unsaved", -7), -7);
}

// Shared by both stores, so that a test using the in-memory one sees the same rules as the SQLite
// one. It expects a store without the keys "missing" and "k".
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
    // Leaves the test at once. The catch below reads the message, which must contain the path so
    // that a user can find the file.
    FAIL() << "opened a damaged settings file";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
  std::ifstream in(file, std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The failed opening must not recreate or truncate the file: all 4096 bytes are still there.
  EXPECT_EQ(after, garbage);
}

TEST(SqliteSettingsTest, UnwritableLocationIsReportedByName) {
  TempDir dir;
  // The parent directory does not exist, so the file cannot be created.
  const std::string file = (dir.path() / "no-such-dir" / "settings.sqlite").string();
  try {
    SqliteSettings s(file);
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
}

// Another writer of the same file, holding its exclusive lock until released.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& file) {
    sqlite3_open(file.c_str(), &db_);
    Exec("BEGIN EXCLUSIVE");
  }
  ~ForeignLock() {
    Release();
    sqlite3_close(db_);
  }
  // Can be called twice: the flag keeps the destructor from sending a second COMMIT, which SQLite
  // refuses when no transaction is open.
  void Release() {
    if (held_) Exec("COMMIT");
    held_ = false;
  }

 private:
  // A separate void function because GoogleTest's ASSERT macros return, which a constructor or
  // destructor does not allow. A failure leaves Exec only.
  void Exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), 0); }
  sqlite3* db_ = nullptr;
  bool held_ = true;
};

TEST(SqliteSettingsTest, ABriefLockAtSaveIsWaitedOut) {
  TempDir dir;
  const std::string file = SettingsFile(dir);
  // Opened before the lock is taken, so that only the save meets it.
  SqliteSettings s(file);
  s.SetInt("GameLauncher", 1);
  {
    ForeignLock lock(file);
    std::thread release([&] {
      // Has to stay well below the store's default wait, or Save would give up before the release.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      lock.Release();
    });
    EXPECT_NO_THROW(s.Save());
    // Joined before the block ends, so that the lock's destructor does not run while the thread
    // still uses it.
    release.join();
  }
  EXPECT_EQ(SqliteSettings(file).GetInt("GameLauncher", 0), 1);
}

TEST(SqliteSettingsTest, ALockThatStaysIsReportedAsALockWithThePath) {
  TempDir dir;
  const std::string file = SettingsFile(dir);
  const std::string locked = "settings database " + file + " is locked by another process";
  SqliteSettings s(file, 100);
  s.SetString("DeviceId", "d-1");
  {
    ForeignLock lock(file);
    try {
      // Opening meets the lock too, and has to name the same cause as a save does.
      SqliteSettings opened(file, 100);
      // Unlike FAIL, this does not return, so the save below is still checked.
      ADD_FAILURE() << "opened a locked file";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(locked), std::string::npos) << e.what();
    }
    try {
      s.Save();
      ADD_FAILURE() << "saved into a locked file";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(locked), std::string::npos) << e.what();
    }
  }
  s.Save();  // the values stayed set and go out once the lock is gone
  EXPECT_EQ(SqliteSettings(file).GetString("DeviceId", ""), "d-1");
}

}  // namespace
}  // namespace hotlaunch::platform
