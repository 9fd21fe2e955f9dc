/*
 * Exercises the streaming download handler and the launcher's small downloads built around it. The
 * handler tests play the HTTP client by hand: construct the handler on a final path, set its
 * callbacks, announce a length, push chunks, complete, then compare the reported outcome with the
 * final file and its ".temp" neighbour. The later tests start launcher coroutines against a
 * scripted HTTP client and step the host until the callback has run. Outcome variables start at -1
 * so that a reported 0 can be told from no report.
 */
#include <gtest/gtest.h>

#include "hotlaunch/platform/clock.h"
#include "hotlaunch/ports/desktop/desktop_device.h"
#include "hotlaunch/ports/testing/captured_log.h"
#include "hotlaunch/ports/testing/memory_resources.h"
#include "hotlaunch/ports/testing/memory_settings.h"
#include "hotlaunch/ports/testing/scripted_http_client.h"
#include "hotlaunch/update/qv_download_handler.h"
#include "support/scripted_http.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using launcher::LoadDll;
using test::UpdateHost;
using test::WriteFile;

TEST(QVDownloadHandlerTest, StreamsIntoTheTempFileAndMovesItIntoPlace) {
  platform::testing::TestHost host;
  const auto dir = host.storage() / "sub" / "deeper";
  // The backslashes check that the handler turns a Windows-style path into the platform's own, so
  // savePath, fileName and dirPath all agree with dir. The constructor also creates both missing
  // directories, before a byte has arrived.
  const std::string finalPath = (host.storage() / "sub\\deeper\\file.bin").string();  // backslashes
  std::vector<std::pair<float, float>> progress;
  int32_t outcome = -1;
  {
    QVDownloadHandler h(finalPath);
    EXPECT_EQ(h.savePath(), (dir / "file.bin").string());
    EXPECT_EQ(h.fileName(), "file.bin");
    EXPECT_EQ(h.dirPath(), dir.string());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    h.OnProgress = [&](float chunk, float total) { progress.emplace_back(chunk, total); };
    h.OnFinish = [&](int32_t r) { outcome = r; };
    h.ReceiveContentLengthHeader(6);
    const uint8_t a[] = {'a', 'b', 'c'}, b[] = {'d', 'e', 'f'};
    EXPECT_TRUE(h.ReceiveData(a, 3));
    EXPECT_TRUE(h.ReceiveData(b, 3));
    EXPECT_FALSE(h.ReceiveData(nullptr, 0));  // an empty chunk stops the transfer
    h.CompleteContent();
    h.CompleteContent();  // at most once
  }
  // Six is the size of the finished file, 3 + 3 bytes, equal to the announced length. The second
  // CompleteContent must not replace this with another result.
  EXPECT_EQ(outcome, 6);
  EXPECT_EQ(test::ReadText(dir / "file.bin"), "abcdef");
  EXPECT_FALSE(std::filesystem::exists(dir / "file.bin.temp"));
  EXPECT_EQ(progress,
            (std::vector<std::pair<float, float>>{{3, 6}, {3, 6}}));  // chunk size, not the sum
}

// A resumed download that ends early: 2 bytes are held, 5 more are announced, so the total is 7.
// Only 2 arrive, which leaves 4 of 7, so the outcome is 0 and the finished file is not replaced.
TEST(QVDownloadHandlerTest, LeftoverTempBytesCountAndAShortBodyKeepsTheOldFile) {
  platform::testing::TestHost host;
  const auto file = host.storage() / "f.bin";
  WriteFile(file, "old");
  WriteFile(host.storage() / "f.bin.temp", "xy");
  int32_t outcome = -1;
  {
    QVDownloadHandler h(file.string());
    EXPECT_EQ(h.downloadedFileLen(), 2);
    h.OnFinish = [&](int32_t r) { outcome = r; };
    h.ReceiveContentLengthHeader(5);
    EXPECT_EQ(h.totalFileLen(), 7);
    const uint8_t part[] = {'1', '2'};
    h.ReceiveData(part, 2);
    h.CompleteContent();
  }
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(test::ReadText(file), "old");
  EXPECT_EQ(test::ReadText(host.storage() / "f.bin.temp"), "xy12");  // kept for the caller
}

// The announced length is the server's number: the largest one a header can carry, added
// to the bytes an earlier attempt left, must still read as too long, not wrap around.
TEST(QVDownloadHandlerTest, AnAnnouncedLengthNearTheLimitIsRefusedAfterLeftoverBytes) {
  platform::testing::TestHost host;
  const auto file = host.storage() / "f.bin";
  WriteFile(host.storage() / "f.bin.temp", "xy");
  int32_t outcome = -1;
  {
    // The third argument caps the body at 10 bytes. Adding the 2 held bytes to the largest int64_t
    // would overflow a signed sum, and a negative total would slip under the cap. The test asks
    // only for a total above 10, not for an exact number.
    QVDownloadHandler h(file.string(), std::nullopt, int64_t{10});
    h.OnFinish = [&](int32_t r) { outcome = r; };
    h.ReceiveContentLengthHeader(static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    EXPECT_GT(h.totalFileLen(), 10);
    const uint8_t part[] = {'1', '2'};
    EXPECT_FALSE(h.ReceiveData(part, 2));
    h.CompleteContent();
  }
  EXPECT_EQ(outcome, -1);
  EXPECT_FALSE(host.log().Containing("the body runs past the 10 bytes").empty());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The held "he" and the received "llo" make "hello", so the digest must cover both parts. With the
// matching digest the outcome is 5 and the file is replaced; with that of "hellx" it is 0 and
// "old" stays. The temp file is gone either way: moved into place on a match, dropped on a
// mismatch, since resuming from wrong bytes could never succeed. A merely short body, by contrast,
// keeps it.
TEST(QVDownloadHandlerTest, DigestIsCheckedBeforeTheFinalFileIsTouched) {
  platform::testing::TestHost host;
  const auto file = host.storage() / "d.bin";
  for (bool match : {false, true}) {
    // Both files are written anew in each round, because the round before has used up the temp
    // file.
    WriteFile(file, "old");
    WriteFile(host.storage() / "d.bin.temp", "he");  // held bytes count into the digest
    int32_t outcome = -1;
    {
      QVDownloadHandler h(file.string(),
                          match ? platform::Md5Hex("hello") : platform::Md5Hex("hellx"));
      h.OnFinish = [&](int32_t r) { outcome = r; };
      h.ReceiveContentLengthHeader(3);
      const uint8_t rest[] = {'l', 'l', 'o'};
      h.ReceiveData(rest, 3);
      h.CompleteContent();
    }
    EXPECT_EQ(outcome, match ? 5 : 0);
    EXPECT_EQ(test::ReadText(file), match ? "hello" : "old");
    EXPECT_FALSE(std::filesystem::exists(host.storage() / "d.bin.temp"));
  }
  // Upper-case digests match as well.
  std::string upper = platform::Md5Hex("z");
  // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  int32_t outcome = -1;
  {
    QVDownloadHandler h((host.storage() / "z.bin").string(), upper);
    h.OnFinish = [&](int32_t r) { outcome = r; };
    h.ReceiveContentLengthHeader(1);
    const uint8_t z[] = {'z'};
    h.ReceiveData(z, 1);
    h.CompleteContent();
  }
  EXPECT_EQ(outcome, 1);
}

TEST(QVDownloadHandlerTest, AnnouncedLengthZeroCompletesAtOnce) {
  platform::testing::TestHost host;
  const auto file = host.storage() / "e.bin";
  WriteFile(file, "old");
  int32_t outcome = -1;
  QVDownloadHandler h(file.string());
  // The callback has to be set before the length is announced, because a length of zero finishes
  // the download inside that very call, with no data and no CompleteContent.
  h.OnFinish = [&](int32_t r) { outcome = r; };
  h.ReceiveContentLengthHeader(0);
  // Zero is the byte count of a successful empty download here, while a short body or a wrong
  // digest also reports 0. The outcome alone does not tell them apart; the emptied file below
  // does.
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(test::ReadText(file), "");  // without a digest the empty file replaces it
  EXPECT_TRUE(host.log().Has("【下载已经完成】"));
}

// A file system that notes how files are read.
struct CountingFiles : platform::PosixFileSystem {
  std::vector<std::string> wholeReads;
  size_t pieces = 0, largestPiece = 0;
  std::optional<std::string> ReadFile(std::string_view path) override {
    // The path arrives as a view, so a string of its own is stored for the check after the call.
    wholeReads.emplace_back(path);
    return PosixFileSystem::ReadFile(path);
  }
  bool ReadPieces(std::string_view path, size_t pieceSize,
                  const std::function<void(std::string_view)>& piece) override {
    // The qualified call runs the base class's reading; an unqualified one would come back to this
    // override without end. Each piece is counted, then handed on unchanged, so the handler sees
    // the same bytes as without the counting.
    return PosixFileSystem::ReadPieces(path, pieceSize, [&](std::string_view p) {
      ++pieces;
      largestPiece = std::max(largestPiece, p.size());
      piece(p);
    });
  }
};

TEST(QVDownloadHandlerTest, LeftoverTempFileIsReadInPiecesToSeedTheDigest) {
  platform::testing::TempDir dir;
  platform::EngineServices services;
  services.log = std::make_unique<platform::testing::CapturedLog>();
  services.settings = std::make_unique<platform::testing::MemorySettings>();
  services.resources = std::make_unique<platform::testing::MemoryResources>();
  services.device = std::make_unique<platform::DesktopDevice>(false);
  auto counting = std::make_unique<CountingFiles>();
  // The reference is taken before ownership moves into the services. Moving a unique_ptr leaves
  // the object where it is, so the counters stay readable as long as the engine lives.
  CountingFiles& files = *counting;
  services.files = std::move(counting);
  platform::Engine engine(std::move(services));

  // More than two pieces held from an earlier attempt; the digest covers them and the rest.
  const std::string held(QVDownloadHandler::kResumePieceSize * 5 / 2 + 3, 'h');
  const auto file = dir.path() / "big.bin";
  WriteFile(dir.path() / "big.bin.temp", held);
  int32_t outcome = -1;
  {
    QVDownloadHandler h(file.string(), platform::Md5Hex(held + "end"));
    h.OnFinish = [&](int32_t r) { outcome = r; };
    h.ReceiveContentLengthHeader(3);
    const uint8_t rest[] = {'e', 'n', 'd'};
    h.ReceiveData(rest, 3);
    h.CompleteContent();
  }
  EXPECT_EQ(outcome, static_cast<int32_t>(held.size() + 3));
  EXPECT_EQ(files.wholeReads, std::vector<std::string>{});
  // The held size is two and a half pieces plus 3 bytes: two full pieces and a shorter last one.
  // That makes three reads, the largest exactly one piece, and no whole-file read.
  EXPECT_EQ(files.pieces, 3u);
  EXPECT_EQ(files.largestPiece, QVDownloadHandler::kResumePieceSize);
  EXPECT_EQ(test::ReadText(file), held + "end");
}

// The update pass's own small downloads, against a scripted HTTP client: what is asked for
// and what is done with the answers.
constexpr const char* kCdn = "http://cdn.test/";

// Puts a scripted client into the options and returns a plain pointer to it. The options own the
// client, and then the host they are moved into, so call this before that move and use the pointer
// only while the host lives.
platform::testing::ScriptedHttpClient* Scripted(platform::testing::TestHostOptions& options) {
  auto client = testsupport::ScriptedHttp();
  auto* raw = client.get();
  options.http = std::move(client);
  return raw;
}

TEST(DownloadFileTest, CacheBustingQueryAndTheWrittenFile) {
  platform::testing::TestHostOptions options;
  platform::testing::ScriptedHttpClient* http = Scripted(options);
  const std::string content = std::string(kCdn) + "StreamingAssets/";
  const auto body = platform::testing::ScriptedHttpClient::Ok("line one\r\nline two");
  // The scripted address has no query, although the request carries one. The count is 2 because
  // this file is fetched twice below.
  http->Expect(content + "updatever.txt", body, 2);
  http->Expect(content + "dllfiles.txt", body);
  http->Expect(content + "bundle.unity3d", body);
  http->Expect(content + "missing.txt", platform::testing::ScriptedHttpClient::Status(404));
  UpdateHost h(kCdn, std::move(options));
  auto fetch = [&](const std::string& name) {
    // Zero is a real answer, given for the 404 below, so waiting needs a start value under it.
    int32_t got = -1;
    h.scene.launcher->StartCoroutine(
        h.scene.launcher->DownloadFile(content, name, [&got](int32_t n) { got = n; }));
    EXPECT_TRUE(h.host.StepUntil([&] { return got >= 0; }));
    return got;
  };
  // The hour stamp of the moment the request went out: taken on both sides of it, so an
  // hour that turns meanwhile cannot fail the check.
  auto fetchWithHourStamp = [&](const std::string& name) {
    const std::string before = platform::LocalHourStamp();
    int32_t got = fetch(name);
    const std::string after = platform::LocalHourStamp();
    const std::string prefix = content + name + "?v=";
    const std::string sent = http->Requests().back();
    EXPECT_TRUE(sent == prefix + before || sent == prefix + after)
        << sent << " vs " << prefix + before;
    EXPECT_EQ(before.size(), 10u);
    return got;
  };
  server::B_PhpApi::md5 = "";
  // Eighteen bytes: 8 for each line and 2 for the CRLF, which is written to disk unchanged.
  EXPECT_EQ(fetchWithHourStamp("updatever.txt"), 18);
  EXPECT_EQ(test::ReadText(h.storage / "updatever.txt"), "line one\r\nline two");
  // An absent md5 must lead to the hour stamp just as the empty one did.
  server::B_PhpApi::md5 = std::nullopt;
  fetchWithHourStamp("updatever.txt");
  server::B_PhpApi::md5 = "d1g";
  fetch("dllfiles.txt");
  EXPECT_EQ(http->Requests().back(), content + "dllfiles.txt?v=d1g");
  // The md5 is still set here, yet the bundle is requested without any query.
  fetch("bundle.unity3d");
  EXPECT_EQ(http->Requests().back(), content + "bundle.unity3d");
  EXPECT_EQ(fetch("missing.txt"), 0);
  EXPECT_FALSE(platform::FileExists((h.storage / "missing.txt").string()));
}

// Each side is reduced to its first line, without a byte order mark or line ending, and then
// compared exactly, so case and trailing blanks count. A server side without a line never means a
// change, whereas a local side without one does.
TEST(CheckPackageTest, ContractOfItsCallback) {
  struct Case {
    const char* name;
    std::optional<std::string> server;  // the served body; nothing: 404
    std::optional<std::string> local;   // ver.txt; nothing: absent
    bool isChange;
    // What the callback must report. When the body is empty or not fetched, both are absent even
    // though ver.txt holds "v1"; when it is only a byte order mark, the local line is still
    // reported.
    std::optional<std::string> oldmd5, newmd5;
  };
  const Case cases[] = {
      {"first launch", "v1\n", std::nullopt, true, std::nullopt, "v1"},
      {"local without a line", "v1", "", true, std::nullopt, "v1"},
      {"changed", "v2\r\nsecond", "v1\n", true, "v1", "v2"},
      {"equal, CRLF against LF", "v1\r\n", "\xEF\xBB\xBFv1\nother", false, "v1", "v1"},
      {"case differs", "V1", "v1", true, "v1", "V1"},
      {"trailing blank differs", "v1 ", "v1", true, "v1", "v1 "},
      {"BOM only", "\xEF\xBB\xBF", "v1", false, "v1", std::nullopt},
      {"empty body", "", "v1", false, std::nullopt, std::nullopt},
      {"not fetched", std::nullopt, "v1", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TestHostOptions options;
    platform::testing::ScriptedHttpClient* http = Scripted(options);
    const std::string content = std::string(kCdn) + "StreamingAssets/";
    http->Expect(content + "updatever.txt",
                 c.server ? platform::testing::ScriptedHttpClient::Ok(*c.server)
                          : platform::testing::ScriptedHttpClient::Status(404));
    UpdateHost h(kCdn, std::move(options));
    // An absent ver.txt and an empty one are separate cases, so the file is written only when the
    // case names a content.
    if (c.local) WriteFile(h.storage / "ver.txt", *c.local);
    bool called = false, isChange = false;
    std::optional<std::string> oldmd5, newmd5;
    h.scene.launcher->StartCoroutine(h.scene.launcher->CheckPackage(
        content, "updatever.txt", "ver.txt",
        [&](bool change, std::optional<std::string> o, std::optional<std::string> n) {
          // Fails the case if the callback runs a second time while the host is being stepped.
          EXPECT_FALSE(called);
          called = true;
          isChange = change;
          oldmd5 = o;
          newmd5 = n;
        }));
    ASSERT_TRUE(h.host.StepUntil([&] { return called; }));
    EXPECT_EQ(isChange, c.isChange);
    EXPECT_EQ(oldmd5, c.oldmd5);
    EXPECT_EQ(newmd5, c.newmd5);
  }
}

}  // namespace
}  // namespace hotlaunch::update
