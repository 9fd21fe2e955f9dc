// Disk space first: a pass that would not fit fetches nothing, asks the SDK to clean the
// disk, and tries once more when the cleaning answers.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "hotlaunch/ports/testing/memory_file_system.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "sdk/recording_sdk.h"
#include "update/fault_server.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

namespace fs = std::filesystem;
using test::Content;
using test::FaultServer;
using test::UpdateHost;

// A device whose free space the test sets; the cleaning it opens answers when the test
// says (or at once, as the desktop's does).
struct DiskSdk : sdk::test::RecordingSdk {
  static inline int64_t freeBytes = 0;
  static inline int cleanings = 0;
  static inline bool answerAtOnce = false;
  static inline int64_t freedByCleaning = 0;
  int64_t GetFreeDiskSpace(const std::string&) override { return freeBytes; }
  void GoToCleanDisk() override {
    ++cleanings;
    freeBytes += freedByCleaning;
    if (answerAtOnce) sdk::B_SDKManager::Instance().OnCleanDiskCallback();
  }
};

int ContentFetches(const FaultServer& server, const Content& c) {
  int n = 0;
  for (const auto& [path, bytes] : c.files) n += server.Count(path);
  return n;
}

struct ShortDisk {
  Content c;
  std::unique_ptr<FaultServer> server;
  std::unique_ptr<UpdateHost> h;
  int64_t needed = 0;  // what the pass asks for

  ShortDisk() {
    test::FillSample(c);
    c.Publish();
    server = std::make_unique<FaultServer>(c.tree);
    sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<DiskSdk>(); });
    int64_t bytes = 0;
    for (const auto& [path, content] : c.files) bytes += static_cast<int64_t>(content.size());
    needed = bytes + bytes / 10 + UpdatePass::kFreeSpaceMarginBytes;
    DiskSdk::freeBytes = needed - 1;
    DiskSdk::cleanings = 0;
    h = std::make_unique<UpdateHost>(server->Base());
  }
};

TEST(DiskSpaceTest, NothingIsFetchedUntilTheCleaningFreedSpace) {
  ShortDisk d;
  d.h->scene.launcher->StartCoroutine(
      d.h->scene.launcher->DownLoadAssets([&] { ++d.h->completions; }, [&] { ++d.h->exceptions; }));
  ASSERT_TRUE(d.h->host.StepUntil([] { return DiskSdk::cleanings > 0; }, 30));
  // The pass waits for the answer, and has fetched nothing.
  d.h->host.Step(5);
  EXPECT_EQ(d.h->completions, 0);
  EXPECT_EQ(ContentFetches(*d.server, d.c), 0);
  EXPECT_FALSE(fs::exists(d.h->storage / "tempdllfiles.txt"));
  const auto shortLines = d.h->host.log().Containing("not enough free space for the update: ");
  ASSERT_EQ(shortLines.size(), 1u);
  EXPECT_NE(shortLines[0].text.find(std::to_string(d.needed) + " bytes needed"), std::string::npos);
  EXPECT_NE(shortLines[0].text.find(std::to_string(d.needed - 1) + " free"), std::string::npos);

  DiskSdk::freeBytes = d.needed;  // the user made room
  sdk::B_SDKManager::Instance().OnCleanDiskCallback();
  ASSERT_TRUE(d.h->host.StepUntil([&] { return d.h->completions > 0; }, 30));
  EXPECT_EQ(d.h->exceptions, 0);
  EXPECT_EQ(DiskSdk::cleanings, 1);
  d.h->ExpectStorageMatches(d.c);
  EXPECT_TRUE(fs::exists(d.h->storage / "ver.txt"));
}

TEST(DiskSpaceTest, ACleaningThatFreesTooLittleEndsThePassWithNothingFetched) {
  for (int64_t freed : {int64_t{0}, int64_t{1}}) {
    SCOPED_TRACE(freed);
    ShortDisk d;
    DiskSdk::answerAtOnce = true;
    DiskSdk::freedByCleaning = freed;  // 1 byte: exactly enough
    ASSERT_TRUE(d.h->RunPass());
    EXPECT_EQ(DiskSdk::cleanings, 1);
    if (freed == 0) {
      EXPECT_EQ(d.h->exceptions, 1);
      EXPECT_EQ(ContentFetches(*d.server, d.c), 0);
      EXPECT_FALSE(fs::exists(d.h->storage / "ver.txt"));
      EXPECT_FALSE(fs::exists(d.h->storage / "tempdllfiles.txt"));
      EXPECT_EQ(d.h->host.log().Containing("still not enough free space").size(), 1u);
    } else {
      EXPECT_EQ(d.h->exceptions, 0);
      d.h->ExpectStorageMatches(d.c);
    }
  }
}

// An SDK that cannot tell (the plain Android bridge answers 0, the desktop the largest
// number) leaves the question to the file system, and a short disk then fetches nothing
// in this launch without waiting for a cleaning; where the file system cannot tell either,
// the update goes on and the files' own writes would fail cleanly.
TEST(DiskSpaceTest, AnSdkThatCannotTellLeavesItToTheFileSystem) {
  struct Case {
    const char* name;
    int64_t sdkAnswer;
    std::optional<int64_t> diskFree;  // none: the file system cannot tell
    bool fetched;
  };
  constexpr int64_t kLots = int64_t{1} << 40;
  const Case cases[] = {
      {"0, a disk with room", 0, kLots, true},
      {"0, a disk that cannot tell", 0, std::nullopt, true},
      {"0, a full disk", 0, 4096, false},
      {"the largest number, a full disk", std::numeric_limits<int64_t>::max(), 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Content content;
    test::FillSample(content);
    content.Publish();
    FaultServer server(content.tree);
    sdk::B_SDKManager::SetImplementationFactory([] { return std::make_unique<DiskSdk>(); });
    DiskSdk::freeBytes = c.sdkAnswer;
    DiskSdk::cleanings = 0;
    DiskSdk::answerAtOnce = true;
    DiskSdk::freedByCleaning = 0;
    platform::testing::TestHostOptions options;
    auto disk = std::make_unique<platform::testing::MemoryFileSystem>();
    disk->SetFreeSpace(c.diskFree);
    options.files = std::move(disk);
    UpdateHost h("http://content.test/", std::move(options));
    launcher::LoadDll::SetUpdateLocations(server.Base() + "StreamingAssets/", "/storage/");
    ASSERT_TRUE(h.RunPass());
    EXPECT_EQ(ContentFetches(server, content) > 0, c.fetched);
    EXPECT_EQ(h.exceptions, c.fetched ? 0 : 1);
    // An SDK that cannot measure storage is not asked to clean it: it would not answer.
    EXPECT_EQ(DiskSdk::cleanings, 0);
    if (!c.fetched) {
      EXPECT_EQ(h.host.log().Containing("free; nothing is fetched in this launch").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace hotlaunch::update
