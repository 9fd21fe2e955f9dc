// Small whole-file downloads and the package version check.
#include "hotlaunch/platform/clock.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::update {

using platform::LogInfo;

namespace {
// How much of a version line its log lines show.
constexpr size_t kMaxLoggedLine = 4096;

// The query that keeps caches from answering with an older text file: the version
// query's digest, or the hour; other files get none.
std::string CacheBustingQuery(const std::string& fileName) {
  if (fileName.size() < 4 || fileName.compare(fileName.size() - 4, 4, ".txt") != 0) return {};
  const auto& digest = server::B_PhpApi::md5;
  return "?v=" + (digest && !digest->empty() ? *digest : platform::LocalHourStamp());
}

// The first line of a version file: up to the first CR or LF, a leading byte-order mark
// skipped; none for a file without characters.
std::optional<std::string> FirstLine(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.empty()) return std::nullopt;
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}
}  // namespace

platform::Task<void> UpdatePass::DownloadFile(std::string downloadServer, std::string fileName,
                                              ByteCountCallback onFinish) {
  m_StringBuilder.clear();
  m_StringBuilder += downloadServer;
  m_StringBuilder += fileName;
  m_StringBuilder += CacheBustingQuery(fileName);
  platform::HttpRequest request(m_StringBuilder);
  // Held whole in memory: a small file, with a deadline, so a drip cannot hold the launch.
  request.SetMaxBodyBytes(kMaxVersionFileBytes);
  request.SetDeadlineMs(platform::Engine::Current().GetHttp().GetSettings().smallRequestDeadlineMs);
  co_await request.Send();
  if (request.result() != platform::HttpResult::Success) {
    // A refused address has already been named in its own warning.
    if (!request.NotSent()) platform::LogWarning(fileName + ": " + request.error());
    onFinish(0);
    co_return;
  }
  try {
    Storage().Write(fileName, request.text());
  } catch (const std::exception& e) {
    platform::LogError(e.what());
    onFinish(0);
    co_return;
  }
  onFinish(static_cast<int32_t>(request.text().size()));
}

platform::Task<std::optional<std::string>> UpdatePass::FetchManifest() {
  const std::string name(kServerListName);
  platform::HttpRequest request(*UpdateServer + name + CacheBustingQuery(name));
  // Room for a million lines, and a deadline of its own.
  request.SetMaxBodyBytes(kMaxManifestBytes);
  request.SetDeadlineMs(platform::Engine::Current().GetHttp().GetSettings().manifestDeadlineMs);
  co_await request.Send();
  if (request.result() != platform::HttpResult::Success) {
    if (!request.NotSent()) platform::LogWarning(name + ": " + request.error());
    co_return std::nullopt;
  }
  std::string text = request.TakeText();
  try {
    // Nothing trusts this file after a power loss (each pass fetches it anew, and the
    // switch makes the disk durable before it becomes the local manifest), so it is
    // replaced in one step but not synced; the pass reads the bytes in memory.
    Storage().WriteUnsynced(name, text);
  } catch (const std::exception& e) {
    platform::LogError(e.what());
    co_return std::nullopt;
  }
  co_return text;
}

platform::Task<void> UpdatePass::CheckPackage(std::string downloadServer, std::string sVerName,
                                              std::string lVerName, VersionCallback onFinish) {
  int32_t received = 0;
  co_await DownloadFile(downloadServer, sVerName, [&received](int32_t r) { received = r; });
  StateFiles storage = Storage();
  const std::string serverFile = storage.PathOf(sVerName);
  const std::string localFile = storage.PathOf(lVerName);
  if (received <= 0 || !storage.Exists(sVerName)) {
    LogInfo("Error " + serverFile);
    onFinish(false, std::nullopt, std::nullopt);
    co_return;
  }
  std::optional<std::string> serverLine, localLine;
  try {
    serverLine = FirstLine(storage.Read(sVerName).value_or(""));
    LogInfo("File.Exists: " + serverFile + " " +
            platform::CutForLog(serverLine.value_or(""), kMaxLoggedLine));
    if (storage.Length(lVerName) > static_cast<int64_t>(kMaxVersionFileBytes)) {
      // Larger than any version file the pass takes: not one it wrote. Reading it whole
      // would cost its size several times over; without its line the version differs and
      // a successful pass writes it anew.
      platform::LogWarning(localFile + " is larger than " + std::to_string(kMaxVersionFileBytes) +
                           " bytes; taken as holding no version");
      LogInfo("ver not Exists: " + localFile);
    } else if (std::optional<std::string> local = storage.Read(lVerName)) {
      localLine = FirstLine(*local);
      LogInfo("verName Exists: " + localFile + " " +
              platform::CutForLog(localLine.value_or(""), kMaxLoggedLine));
    } else {
      LogInfo("ver not Exists: " + localFile);
    }
  } catch (const std::exception& e) {
    // A version file that cannot be read: no change unless both lines were read.
    platform::LogError(e.what());
    onFinish(false, localLine, serverLine);
    co_return;
  }
  if (!serverLine) {
    LogInfo("verName Error " + localFile);
    onFinish(false, localLine, std::nullopt);
    co_return;
  }
  onFinish(!localLine || *localLine != *serverLine, localLine, serverLine);
}

}  // namespace hotlaunch::update
