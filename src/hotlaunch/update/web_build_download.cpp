// The download of web-shell builds: the file list that "updatever.version" names, then the
// three bundles under their digest names straight into memory. Nothing touches storage.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "hotlaunch/platform/clock.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/format.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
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

// A bundle's bytes as they arrive, gathered into the one string the launcher keeps and
// counted in the pass's progress, so that a host can show a file part-way.
class BundleBody : public platform::DownloadHandler {
 public:
  explicit BundleBody(FilesProgress& progress) : progress_(progress) {}
  void ReceiveContentLength(uint64_t length) override {
    progress_.bytesTotal += static_cast<int64_t>(length);
    if (length <= kMaxBytes) bytes.reserve(length);
  }
  bool ReceiveData(const uint8_t* data, size_t length) override {
    // No bundle is larger than a manifest size can hold (publish refuses such files).
    if (length > kMaxBytes - bytes.size()) return false;
    bytes.append(reinterpret_cast<const char*>(data), length);
    progress_.bytesDone += static_cast<int64_t>(length);
    return true;
  }
  void CompleteContent() override {}

  std::string bytes;

 private:
  static constexpr size_t kMaxBytes = INT32_MAX;
  FilesProgress& progress_;
};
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
  // version signs; a refused statement ends the download like a missing list.
  const std::optional<ReleaseStatement> statement =
      co_await FetchWebStatement(downloadServer, filelistmd5);
  if (SigningEnabled() && !statement) co_return;
  {
    platform::HttpRequest request(downloadServer + "dllfiles.txt_" + filelistmd5);
    request.SetMaxBodyBytes(kMaxManifestBytes);
    request.SetDeadlineMs(settings.manifestDeadlineMs);
    co_await request.Send();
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

  constexpr const char* kWords[] = {"aot", "hotfix", "xhotfix/base"};
  progress_ = FilesProgress{};
  for (const char* word : kWords)
    if (dicFilelist.count(std::string(word) + ".unity3d")) ++progress_.filesTotal;
  progress_.fetching = progress_.filesTotal > 0;
  for (const char* word : kWords) {
    const std::string name = std::string(word) + ".unity3d";
    auto listed = dicFilelist.find(name);
    if (listed == dicFilelist.end()) {
      LogError("No Base AB :" + name);
      continue;
    }
    const std::string& digest = listed->second;
    platform::HttpRequest request(downloadServer + name + "_" + digest);
    progress_.current = name;
    BundleBody body(progress_);
    request.SetDownloadHandler(&body);
    co_await request.Send();
    // Dealt with, whatever came of it.
    ++progress_.filesDone;
    progress_.bytesTotal = std::max(progress_.bytesTotal, progress_.bytesDone);
    progress_.bytesDone = progress_.bytesTotal;
    if (!Received(request)) {
      LogError(request.error());
      continue;
    }
    std::string& bytes = body.bytes;
    // The bytes only count when they are the ones the list vouches for.
    const std::string received = platform::Md5Hex(bytes);
    if (!SameDigest(received, digest)) {
      LogError("dll " + name + ": the received bytes have the digest " + received +
               ", the file list says " + digest + "; not loaded");
      continue;
    }
    if (statement) {
      const SignedFile* expected = statement->Find(name);
      const std::string why = expected ? MismatchOf(*expected, platform::Sha256Hex(bytes),
                                                    static_cast<int64_t>(bytes.size()))
                                       : "it is not in the release statement";
      if (!why.empty()) {
        LogError(std::string(kRefusal) + "dll " + name + " is not loaded: " + why);
        s_refusedBundles.push_back(name);
        continue;
      }
    }
    LogInfo("dll " + name + " Load:" + name + "_" + digest +
            "  size:" + std::to_string(bytes.size()));
    s_assetDatas[name] = std::move(bytes);  // held once: moved, not copied
    if (preparer_) preparer_->Gathered(name, BundlePreparer::Form{});
  }
  progress_.fetching = false;
  mStopwatch.Stop();
  LogInfo(platform::Format("download aot hotfix elapsed time：{0} ms",
                           mStopwatch.ElapsedMilliseconds()));
  server::B_PhpApi::ReportStep(server::ReportStepEnum::HotfixDLLVersionComparisonComplete);
  onDownloadComplete();
}

}  // namespace hotlaunch::update
