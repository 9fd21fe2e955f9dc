// The file loop's progress as a host reads it through the launcher: a file that arrives
// slowly shows its bytes growing as each piece reaches the download handler (pieces of
// HttpRequest::kChunkSize), and a retried file starts again from 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "hotlaunch/platform/http.h"
#include "update/fault_server.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using test::Content;
using test::UpdateHost;

constexpr size_t kPiece = 256 * 1024;  // what the server sends at once
constexpr int64_t kChunk = platform::HttpRequest::kChunkSize;

// Serves the tree under /StreamingAssets/; `paced` arrives in pieces of kPiece bytes with
// a pause after each, and its first `breakPaced` responses end half way.
struct PacedServer {
  testsupport::LoopbackServer server;
  std::atomic<int> breakPaced{0};

  PacedServer(const std::filesystem::path& tree, const std::string& paced) {
    server.server().Get(R"(/StreamingAssets/(.*))", [this, tree, paced](const httplib::Request& req,
                                                                        httplib::Response& res) {
      const std::string path = req.matches[1];
      auto bytes =
          std::make_shared<std::string>(platform::ReadFile((tree / path).string()).value_or(""));
      if (path != paced) {
        res.set_content(*bytes, "application/octet-stream");
        return;
      }
      const bool cut = breakPaced.fetch_sub(1) > 0;
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [this, bytes, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (cut && offset >= bytes->size() / 2) return false;
                                 const size_t n = std::min(kPiece, bytes->size() - offset);
                                 sink.write(bytes->data() + offset, n);
                                 server.StallFor(std::chrono::milliseconds(10));
                                 return true;
                               });
    });
    server.Start();
  }
};

struct Sample {
  int32_t filesDone;
  int64_t bytesDone;
};

TEST(UpdateProgressTest, APacedFileShowsItsBytesGrowingAndARetryStartsItAgain) {
  Content c;
  const std::string big(8 * kChunk, 'p');
  c.Set("a.txt", "first file");
  c.Set("big.bin", big);
  c.Publish();
  PacedServer paced(c.tree, "big.bin");
  paced.breakPaced = 1;  // the first attempt breaks off half way
  UpdateHost h(paced.server.Base());
  const FilesProgress& progress = h.scene.launcher->DownloadProgress();
  EXPECT_FALSE(progress.fetching);

  h.scene.launcher->StartCoroutine(
      h.scene.launcher->DownLoadAssets([&] { ++h.completions; }, [&] { ++h.exceptions; }));
  std::vector<Sample> seen;  // while big.bin is fetched
  ASSERT_TRUE(h.host.StepUntil(
      [&] {
        if (progress.fetching && progress.current == "big.bin" &&
            (seen.empty() || seen.back().bytesDone != progress.bytesDone))
          seen.push_back({progress.filesDone, progress.bytesDone});
        return h.completions > 0;
      },
      60));
  EXPECT_EQ(h.exceptions, 0);

  const int64_t first = static_cast<int64_t>(c.files["a.txt"].size());
  EXPECT_EQ(progress.filesTotal, 2);
  EXPECT_EQ(progress.filesDone, 2);
  EXPECT_EQ(progress.bytesTotal, first + static_cast<int64_t>(big.size()));
  EXPECT_EQ(progress.bytesDone, progress.bytesTotal);
  EXPECT_FALSE(progress.fetching);

  // Growing in pieces up to half, back to the first file's bytes for the retry, then
  // growing again to the whole file.
  ASSERT_GT(seen.size(), 4u);
  size_t restart = 0;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].filesDone, 1) << i;
    if (seen[i].bytesDone < seen[i - 1].bytesDone) {
      EXPECT_EQ(restart, 0u) << "one retry";
      EXPECT_LE(seen[i].bytesDone, first + kChunk);
      restart = i;
    }
  }
  ASSERT_GE(restart, 2u) << "pieces of the broken attempt";
  EXPECT_LE(seen[restart - 1].bytesDone, first + static_cast<int64_t>(big.size() / 2));
  EXPECT_GT(seen.size() - restart, 3u) << "pieces of the retry";
  EXPECT_GT(seen.back().bytesDone, first + static_cast<int64_t>(big.size() / 2));
}

}  // namespace
}  // namespace hotlaunch::update
