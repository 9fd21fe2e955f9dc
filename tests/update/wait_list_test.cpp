// The plan of a pass and its file loop, on their own: no launcher, an in-memory storage.
// The plan decides from the manifests, the temporary list and the staged files what is
// fetched and what it must be; the file loop fetches the wait list into the staging
// folder, never a final path, and records what landed.
#include <gtest/gtest.h>

#include <string>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/testing/memory_file_system.h"
#include "hotlaunch/ports/testing/scripted_http_client.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/update/file_loop.h"
#include "hotlaunch/update/release_switch.h"
#include "hotlaunch/update/wait_list.h"
#include "support/scripted_http.h"

namespace hotlaunch::update {
namespace {

using platform::testing::MemoryFileSystem;
using platform::testing::ScriptedHttpClient;

// The trailing slash matters: the tests build paths by plain concatenation, so "x.bin" becomes
// "/s/x.bin".
constexpr const char* kStorage = "/s/";

// Digest and size both come from the bytes, so the entry describes exactly the content a test then
// stages or serves.
ResInfo Entry(const std::string& path, const std::string& bytes) {
  ResInfo entry;
  entry.md5Path = path;
  entry.md5 = platform::Md5Hex(bytes);
  entry.size = static_cast<int32_t>(bytes.size());
  return entry;
}

// The digest is taken as given and the size is left at its default, so a recorded line can carry a
// digest that no content has, such as "old" or "another".
ResInfo Line(const std::string& path, const std::string& md5) {
  ResInfo entry;
  entry.md5Path = path;
  entry.md5 = md5;
  return entry;
}

// Each case gets its own disk and maps, so nothing staged or recorded for one row can influence
// the verdict of the next. The entry is the same throughout apart from its path; only what storage
// and the two lists hold changes.
TEST(WaitListTest, EachEntryIsSkippedTakenOrFetchedByWhatStorageHolds) {
  struct Case {
    const char* name;
    std::string path;
    // Left empty in the rows that need nothing in storage. Calling an empty std::function throws,
    // hence the check before the call in the loop.
    std::function<void(MemoryFileSystem&, ResMap& local, ResMap& temp)> storage;
    WaitList::Verdict verdict;
  };
  const std::string bytes = "the new bytes";
  const std::string md5 = platform::Md5Hex(bytes);
  // Writes to the place the release switch gives for a path, not to the path itself, so a staged
  // file never passes for an installed one.
  const auto staged = [](MemoryFileSystem& disk, const std::string& path, const std::string& b) {
    disk.SetFile(kStorage + ReleaseSwitch::StagedPathOf(path), b);
  };
  const Case cases[] = {
      {"outside storage", "../x.bin", {}, WaitList::Verdict::OutsideStorage},
      {"a launcher file", "Ver.txt", {}, WaitList::Verdict::Reserved},
      {"the staging folder", "staging/files/x.bin", {}, WaitList::Verdict::Reserved},
      {"nothing of it anywhere", "x.bin", {}, WaitList::Verdict::Fetch},
      {"the recorded release holds it", "x.bin",
       [&](MemoryFileSystem&, ResMap& local, ResMap&) { local.Set(Line("x.bin", md5)); },
       WaitList::Verdict::Unchanged},
      {"the recorded release holds another", "x.bin",
       [&](MemoryFileSystem&, ResMap& local, ResMap&) { local.Set(Line("x.bin", "old")); },
       WaitList::Verdict::Fetch},
      {"staged by an earlier pass", "d/x.bin",
       [&](MemoryFileSystem& disk, ResMap&, ResMap& temp) {
         temp.Set(Line("d/x.bin", md5));
         staged(disk, "d/x.bin", bytes);
       },
       WaitList::Verdict::Staged},
      {"recorded, but the staged bytes were lost", "d/x.bin",
       [&](MemoryFileSystem& disk, ResMap&, ResMap& temp) {
         temp.Set(Line("d/x.bin", md5));
         // Zeros of the same length, 13 bytes like the real content: the size agrees and the
         // temporary list agrees, so only the content's digest can reveal the loss.
         staged(disk, "d/x.bin", std::string(bytes.size(), '\0'));
       },
       WaitList::Verdict::Fetch},
      {"recorded, never staged", "d/x.bin",
       [&](MemoryFileSystem&, ResMap&, ResMap& temp) { temp.Set(Line("d/x.bin", md5)); },
       WaitList::Verdict::Fetch},
      {"staged for another release: the recorded one still holds it", "x.bin",
       [&](MemoryFileSystem& disk, ResMap& local, ResMap& temp) {
         local.Set(Line("x.bin", md5));
         // The temporary line names a digest other than the entry's, so the staged bytes are no
         // use for this release, and the matching recorded line decides.
         temp.Set(Line("x.bin", "another"));
         staged(disk, "x.bin", "another release's bytes");
       },
       WaitList::Verdict::Unchanged},
      {"marked by an older launcher that replaced it in place", "x.bin",
       [&](MemoryFileSystem&, ResMap& local, ResMap& temp) {
         local.Set(Line("x.bin", md5));
         // The recorded digest equals the entry's, which alone would give Unchanged as in the row
         // above. The mark overrides it, because the file at the final path may no longer be the
         // one recorded.
         temp.Set(Line("x.bin", std::string(WaitList::kReplacingMark)));
       },
       WaitList::Verdict::Fetch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem disk;
    ResMap local, temp;
    if (c.storage) c.storage(disk, local, temp);
    WaitList plan(disk, StateFiles(disk, kStorage), {.local = local, .temp = temp});
    int64_t read = 0;
    EXPECT_EQ(plan.Decide(Entry(c.path, bytes), read), c.verdict);
  }
}

TEST(WaitListTest, ASignedReleaseSaysWhatAFileMustBeAndWhatIsNotFetched) {
  MemoryFileSystem disk;
  ResMap local, temp;
  const std::string bytes = "signed bytes";
  const ResInfo entry = Entry("x.bin", bytes);
  // Captured by reference in the callback below, so the later assignments change what the same
  // plan sees as the signed release.
  SignedFile signedAs{platform::Sha256Hex(bytes), static_cast<int64_t>(bytes.size())};
  WaitList plan(
      disk, StateFiles(disk, kStorage),
      {.local = local, .temp = temp, .patches = nullptr, .signedEntry = [&](std::string_view path) {
         // A default SignedFile is the answer for a path the release does not list; Refusal turns
         // it into the "not in the release statement" text.
         return path == "x.bin" ? signedAs : SignedFile{};
       }});
  EXPECT_EQ(plan.ExpectedOf(entry).signedAs->sha256, signedAs.sha256);
  EXPECT_EQ(plan.Refusal(entry), "");
  EXPECT_EQ(plan.Refusal(Entry("other.bin", "x")), "is not in the release statement");
  // Only the signed side changes. The entry keeps the 12 bytes of "signed bytes", and the message
  // names both numbers.
  signedAs.size = 99;
  EXPECT_EQ(plan.Refusal(entry), "is listed with 12 bytes, its release statement says 99");
  // A staged file with the manifest's MD5 but other bytes than the signed ones is fetched
  // again.
  signedAs = {platform::Sha256Hex("something else"), static_cast<int64_t>(bytes.size())};
  // Size, MD5 and temporary line now all agree with the staged file; the SHA-256 is the one thing
  // left that can make the verdict Fetch.
  temp.Set(Line("x.bin", entry.md5));
  disk.SetFile(kStorage + ReleaseSwitch::StagedPathOf("x.bin"), bytes);
  int64_t read = 0;
  EXPECT_EQ(plan.Decide(entry, read), WaitList::Verdict::Fetch);
  // All 12 bytes were read: the verdict rests on the staged content, not on the lists alone.
  EXPECT_EQ(read, static_cast<int64_t>(bytes.size()));
}

TEST(WaitListTest, APatchStartsFromTheRecordedReleasesCopyOnly) {
  const ResInfo entry = Entry("x.bin", "new bytes");
  // The index goes through its own text form, written by Line and read by Parse. Its one patch
  // leads from the digest of "old bytes" to the entry's. No patch is fetched here, so its own size
  // and digest need not fit real data.
  PatchIndex index = PatchIndex::Parse(PatchIndex::Line({.path = "x.bin",
                                                         .oldMd5 = platform::Md5Hex("old bytes"),
                                                         .newMd5 = entry.md5.str(),
                                                         .size = 10,
                                                         .md5 = "p"}));
  struct Case {
    const char* name;
    bool inStorage;
    std::string localMd5;
    std::string tempMd5;
    bool patched;
  };
  // The first row meets every condition; each later row breaks one: no copy in storage, another
  // recorded digest, or a temporary line for the path.
  const Case cases[] = {
      {"storage holds the recorded release's copy", true, platform::Md5Hex("old bytes"), "", true},
      {"the package holds it", false, platform::Md5Hex("old bytes"), "", false},
      {"the index offers no patch from it", true, platform::Md5Hex("older"), "", false},
      {"an older launcher may have replaced it", true, platform::Md5Hex("old bytes"), "-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem disk;
    // The file is "old bytes" even in the row recorded as "older", so that row shows the recorded
    // digest selects the patch, whatever the file holds.
    if (c.inStorage) disk.SetFile(std::string(kStorage) + "x.bin", "old bytes");
    ResMap local, temp;
    local.Set(Line("x.bin", c.localMd5));
    // An empty string means no temporary line at all, not a line with an empty digest.
    if (!c.tempMd5.empty()) temp.Set(Line("x.bin", c.tempMd5));
    WaitList plan(disk, StateFiles(disk, kStorage),
                  {.local = local, .temp = temp, .patches = &index});
    EXPECT_EQ(plan.PatchFor(entry) != nullptr, c.patched);
  }
}

// Adds nothing of its own; it gives the test a component on which to start the coroutine.
class Host : public platform::Component {};

// The file loop on a scripted host: every file of the wait list ends in the staging folder
// and in the temporary list, the final paths stay as they were, and a file the host does
// not have fails its attempts without stopping the others.
TEST(FileLoopTest, FilesAreStagedAndRecordedAndNoFinalPathIsWritten) {
  // One download at a time, then room for all four entries at once: the outcome must not depend on
  // the order in which files finish.
  for (int inFlight : {1, 4}) {
    SCOPED_TRACE(inFlight);
    platform::testing::TestHostOptions options;
    auto disk = std::make_unique<MemoryFileSystem>();
    // Taken before the pointer is moved into the options. Moving a unique_ptr leaves the object
    // where it is, so this reference, like the one to the scripted client, stays usable
    // afterwards.
    MemoryFileSystem& files = *disk;
    options.files = std::move(disk);
    auto http = testsupport::ScriptedHttp();
    ScriptedHttpClient& scripted = *http;
    options.http = std::move(http);
    platform::testing::TestHost host(std::move(options));
    files.SetFile(std::string(kStorage) + "a.bin", "the recorded release's a");

    const std::string content = "http://cdn.test/";
    std::vector<ResInfo> waitList;
    for (const auto& [path, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"a.bin", "new a"}, {"d/b.bin", std::string(300'000, 'b')}, {"d/e/c.bin", "c"}}) {
      waitList.push_back(Entry(path, bytes));
      scripted.Allow(content + path, ScriptedHttpClient::Ok(bytes));
    }
    // The entry itself is well formed; only the server's 404 makes it fail.
    waitList.push_back(Entry("missing.bin", "never served"));
    scripted.Allow(content + "missing.bin", ScriptedHttpClient::Status(404));

    UpdateContext context{.files = files,
                          .storage = StateFiles(files, kStorage),
                          .contentServer = content,
                          .settings = {.downloadsInFlight = inFlight},
                          .disk = {}};
    ResMap local, temp;
    WaitList plan(files, context.storage, {.local = local, .temp = temp});
    FilesProgress progress;
    // The loop updates these counters, the progress and the staged set while it runs, so they are
    // declared ahead of it and outlive it.
    int32_t waiting = 0, done = 0;
    std::unordered_set<std::string> staged;
    FileLoop loop(context, plan, progress, {waiting, done}, staged);
    std::optional<int32_t> result;
    // A small coroutine is needed to await Run and pass its result out. Everything comes in as a
    // reference parameter, so the test's locals must live until it ends.
    auto run = [](FileLoop& l, const std::vector<ResInfo>& list,
                  std::optional<int32_t>& out) -> platform::Task<void> {
      out = co_await l.Run(list);
    };
    host.engine().GetScene().CreateGameObject("owner").AddComponent<Host>().StartCoroutine(
        run(loop, waitList, result));
    // The result stays empty until Run has returned, so having a value is the sign that the whole
    // list was worked through.
    ASSERT_TRUE(host.StepUntil([&] { return result.has_value(); }, 30));

    // Equals the length of the wait list, missing.bin included, whereas done below leaves that
    // file out.
    EXPECT_EQ(*result, 4);
    EXPECT_EQ(done, 3);  // the missing file is not counted: the pass takes its failure outcome
    EXPECT_EQ(scripted.CountOf(content + "missing.bin"), FileLoop::kMaxFileAttempts);
    EXPECT_EQ(files.ReadFile(std::string(kStorage) + "a.bin"), "the recorded release's a");
    const std::string list = files.ReadFile(std::string(kStorage) + "tempdllfiles.txt").value();
    // Staged file and temporary line must appear together or not at all: a line without its file
    // would promise bytes that are not there.
    for (const ResInfo& entry : waitList) {
      const bool served = entry.md5Path != "missing.bin";
      EXPECT_EQ(files.FileExists(kStorage + ReleaseSwitch::StagedPathOf(entry.md5Path)), served)
          << entry.md5Path.str();
      EXPECT_EQ(list.find(TempListLine(entry.md5Path, entry.md5)) != std::string::npos, served)
          << entry.md5Path.str();
      EXPECT_FALSE(files.FileExists(kStorage + entry.md5Path + ".temp"));
      // a.bin was placed at its final path before the run, so it must exist; its unchanged content
      // is checked above.
      if (entry.md5Path != "a.bin") {
        EXPECT_FALSE(files.FileExists(kStorage + entry.md5Path));
      }
    }
    EXPECT_EQ(staged.size(), 3u);
    EXPECT_EQ(progress.filesDone, 3);
    // "b" repeated 300,000 times, "new a" with 5 bytes and "c" with 1 make 300,006; the failed
    // attempts for missing.bin leave nothing in the sum.
    EXPECT_EQ(progress.bytesDone, 300'000 + 5 + 1);
  }
}

}  // namespace
}  // namespace hotlaunch::update
