// The download of web-shell builds: the file list that "updatever.version" names, then the
// three bundles under their digest names, all at once, straight into memory. Nothing
// touches storage.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <vector>

#include "hotlaunch/platform/clock.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/format.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/task.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::update {

using platform::LogError;
using platform::LogInfo;

namespace {
bool Received(const platform::HttpRequest& request) {
  return request.isDone() && request.result() == platform::HttpResult::Success;
}

// The version text of "updatever.version": the body up to its first comma.
std::string WebVersionText(std::string_view body) {
  return std::string(body.substr(0, body.find(',')));
}

// Awaits `task` and keeps what it gave, for a task run beside others.
template <class T>
platform::Task<void> Keep(platform::Task<T> task, T& into) {
  into = co_await std::move(task);
}

platform::Task<void> SendOnly(platform::HttpRequest& request) {
  co_await request.Send();
}

// The three bundles fetched at once, each gathered as it arrives into the one string the
// launcher keeps. The pass's progress shows them as if they came one after the other: the
// files done are those that ended with every one listed before them, and the bytes are
// theirs and the current one's, so that a host's bar moves through each file in list order
// and never back when a later file announces its length.
class BundleFetches {
 public:
  struct Fetch : platform::DownloadHandler {
    Fetch(BundleFetches& of, std::string bundle, std::string listed, std::string url)
        : owner(of), name(std::move(bundle)), digest(std::move(listed)), request(std::move(url)) {
      request.SetDownloadHandler(this);
    }
    void ReceiveContentLength(uint64_t length) override {
      announced = static_cast<int64_t>(std::min<uint64_t>(length, kMaxBytes));
      if (length <= kMaxBytes) bytes.reserve(length);
      owner.Refresh();
    }
    bool ReceiveData(const uint8_t* data, size_t length) override {
      // No bundle is larger than a manifest size can hold (publish refuses such files).
      if (length > kMaxBytes - bytes.size()) return false;
      bytes.append(reinterpret_cast<const char*>(data), length);
      owner.Refresh();
      return true;
    }
    void CompleteContent() override {}
    // What it counts for once ended: what it announced, or what came when that was more.
    int64_t Size() const { return std::max(announced, static_cast<int64_t>(bytes.size())); }

    BundleFetches& owner;
    const std::string name, digest;
    platform::HttpRequest request;
    std::string bytes;
    int64_t announced = 0;
    bool ended = false;
    bool received = false;
    // Of the bytes, taken as soon as they are whole, while the others still arrive.
    std::string md5, sha256;
  };

  BundleFetches(FilesProgress& progress, bool withSha256)
      : progress_(progress), withSha256_(withSha256) {}

  void Add(std::string name, std::string digest, std::string url) {
    fetches_.push_back(
        std::make_unique<Fetch>(*this, std::move(name), std::move(digest), std::move(url)));
  }
  // Every transfer at once; ends when all of them have ended, whatever came of each.
  platform::Task<void> FetchAll() {
    progress_ = FilesProgress{};
    progress_.filesTotal = static_cast<int32_t>(fetches_.size());
    progress_.fetching = !fetches_.empty();
    Refresh();
    std::vector<platform::Task<void>> transfers;
    for (const auto& fetch : fetches_) transfers.push_back(Transfer(*fetch));
    co_await platform::WhenAll(std::move(transfers));
    progress_.fetching = false;
  }
  Fetch* Find(const std::string& name) {
    for (const auto& fetch : fetches_)
      if (fetch->name == name) return fetch.get();
    return nullptr;
  }

 private:
  static constexpr size_t kMaxBytes = INT32_MAX;

  platform::Task<void> Transfer(Fetch& fetch) {
    co_await fetch.request.Send();
    fetch.received = Received(fetch.request);
    if (fetch.received) {
      fetch.md5 = platform::Md5Hex(fetch.bytes);
      if (withSha256_) fetch.sha256 = platform::Sha256Hex(fetch.bytes);
    }
    fetch.ended = true;  // dealt with, whatever came of it
    Refresh();
  }

  void Refresh() {
    int32_t done = 0;
    int64_t bytes = 0;
    while (done < progress_.filesTotal && fetches_[done]->ended) bytes += fetches_[done++]->Size();
    progress_.filesDone = done;
    progress_.bytesDone = progress_.bytesTotal = bytes;
    if (done == progress_.filesTotal) return;
    const Fetch& current = *fetches_[done];
    progress_.current = current.name;
    progress_.bytesDone += static_cast<int64_t>(current.bytes.size());
    progress_.bytesTotal += current.Size();
  }

  FilesProgress& progress_;
  const bool withSha256_;
  std::vector<std::unique_ptr<Fetch>> fetches_;
};
constexpr const char* kBundleWords[] = {"aot", "hotfix", "xhotfix/base"};

// Keeps one bundle in s_assetDatas when it came, is the one the list names, and (signing
// on) the one the statement signs; otherwise logs why not.
void TakeBundle(const std::string& name, BundleFetches& bundles, const ReleaseStatement* statement,
                BundlePreparer* preparer) {
  BundleFetches::Fetch* fetch = bundles.Find(name);
  if (!fetch) {
    LogError("No Base AB :" + name);
    return;
  }
  if (!fetch->received) {
    LogError(fetch->request.error());
    return;
  }
  const std::string& digest = fetch->digest;
  // The bytes only count when they are the ones the list vouches for.
  if (!SameDigest(fetch->md5, digest)) {
    LogError("dll " + name + ": the received bytes have the digest " + fetch->md5 +
             ", the file list says " + digest + "; not loaded");
    return;
  }
  std::string& bytes = fetch->bytes;
  if (statement) {
    const SignedFile* expected = statement->Find(name);
    const std::string why =
        expected ? MismatchOf(*expected, fetch->sha256, static_cast<int64_t>(bytes.size()))
                 : "it is not in the release statement";
    if (!why.empty()) {
      LogError(std::string(UpdatePass::kRefusal) + "dll " + name + " is not loaded: " + why);
      UpdatePass::s_refusedBundles.push_back(name);
      return;
    }
  }
  LogInfo("dll " + name + " Load:" + name + "_" + digest +
          "  size:" + std::to_string(bytes.size()));
  UpdatePass::s_assetDatas[name] = std::move(bytes);  // held once: moved, not copied
  if (preparer) preparer->Gathered(name, BundlePreparer::Form{});
}
}  // namespace

void UpdatePass::LoadWebFileList(std::string_view content,
                                 std::map<std::string, std::string>& list) {
  for (;;) {
    size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    if (line.size() >= 3) {
      // "{name,digest}": without the braces, the fields before and after the first comma;
      // further fields are ignored.
      std::string_view inner = line.substr(1, line.size() - 2);
      size_t comma = inner.find(',');
      if (comma != std::string_view::npos) {
        std::string_view name = inner.substr(0, comma);
        std::string_view digest = inner.substr(comma + 1);
        digest = digest.substr(0, digest.find(','));
        list[std::string(name)] = std::string(digest);
        if (name == "lua.unity3d") Lua_md5 = std::string(digest);
      }
    }
    if (lf == std::string_view::npos) break;
    content.remove_prefix(lf + 1);
  }
}

platform::Task<void> UpdatePass::DownloadWebGL(std::function<void()> onDownloadComplete,
                                               platform::Stopwatch& mStopwatch) {
  std::map<std::string, std::string> dicFilelist;
  const std::string downloadServer = UpdateServer.value_or("");
  const auto& settings = platform::Engine::Current().GetHttp().GetSettings();
  observer_.EnterStep(LoadDllStep::ListDown);

  std::string filelistmd5;
  {
    // The time query keeps caches from answering with an older version.
    platform::HttpRequest request(downloadServer + "updatever.version?" +
                                  std::to_string(platform::UtcTicksSince0001()));
    request.SetMaxBodyBytes(kMaxVersionFileBytes);
    request.SetDeadlineMs(settings.smallRequestDeadlineMs);
    co_await request.Send();
    if (!Received(request)) {
      LogError(downloadServer + "updatever.version is not exists");
      co_return;
    }
    filelistmd5 = WebVersionText(request.text());
    LogInfo("DownloadServer: " + downloadServer + "   updatever.version: (" + filelistmd5 + ")");
  }
  // With signing on, the file list and every bundle must be the ones the statement of this
  // version signs; a refused statement ends the download like a missing list. Both are
  // named by the version alone, so they go out together.
  std::optional<ReleaseStatement> statement;
  {
    platform::HttpRequest request(downloadServer + "dllfiles.txt_" + filelistmd5);
    request.SetMaxBodyBytes(kMaxManifestBytes);
    request.SetDeadlineMs(settings.manifestDeadlineMs);
    std::vector<platform::Task<void>> both;
    both.push_back(Keep(FetchWebStatement(downloadServer, filelistmd5), statement));
    both.push_back(SendOnly(request));
    co_await platform::WhenAll(std::move(both));
    if (SigningEnabled() && !statement) co_return;
    if (!Received(request)) {
      LogError(downloadServer + " dllfiles.txt_" + filelistmd5 + " is not exists");
      co_return;
    }
    if (statement) {
      const std::string listName = "dllfiles.txt_" + filelistmd5;
      std::string why =
          statement->webListName != listName
              ? "the release statement signs the list \"" + statement->webListName + "\""
              : MismatchOf(statement->webList, platform::Sha256Hex(request.text()),
                           static_cast<int64_t>(request.text().size()));
      if (!why.empty()) {
        LogError(std::string(kRefusal) + listName + " is not the signed file list: " + why);
        co_return;
      }
    }
    LoadWebFileList(request.text(), dicFilelist);
    m_dicFilelist = dicFilelist;
  }
  s_aotMetaAssemblyNames.clear();
  s_refusedBundles.clear();
  observer_.EnterStep(LoadDllStep::FilesDown);
  mStopwatch.Restart();

  {
    // The bundles go out together; their results are taken in list order, as if they had
    // been fetched one after the other.
    BundleFetches bundles(progress_, statement.has_value());
    for (const char* word : kBundleWords) {
      const std::string name = std::string(word) + ".unity3d";
      auto listed = dicFilelist.find(name);
      if (listed != dicFilelist.end())
        bundles.Add(name, listed->second, downloadServer + name + "_" + listed->second);
    }
    co_await bundles.FetchAll();
    for (const char* word : kBundleWords)
      TakeBundle(std::string(word) + ".unity3d", bundles, statement ? &*statement : nullptr,
                 preparer_);
  }
  mStopwatch.Stop();
  LogInfo(platform::Format("download aot hotfix elapsed time：{0} ms",
                           mStopwatch.ElapsedMilliseconds()));
  server::B_PhpApi::ReportStep(server::ReportStepEnum::HotfixDLLVersionComparisonComplete);
  onDownloadComplete();
}

}  // namespace hotlaunch::update
