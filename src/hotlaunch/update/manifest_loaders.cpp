// The manifest readers of the launcher: one reading rule for every manifest, a torn last
// line of the temporary list cut before it is read.
#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>

#include "hotlaunch/base/whole_number.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::update {

using platform::LogInfo;
using platform::LogWarning;

namespace {
bool IsMd5Text(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

bool SameHex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view WithoutBom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// The text without its apostrophes (which the reading rule removes).
std::string Unquoted(std::string_view text) {
  // The usual field is quoted at both ends and holds no other apostrophe.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'' &&
      text.substr(1, text.size() - 2).find('\'') == std::string_view::npos)
    return std::string(text.substr(1, text.size() - 2));
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\'') out += c;
  return out;
}

// Returns false for an invalid line; true when it was skipped or read. Removing every
// apostrophe and then splitting at commas is the same as splitting first and removing
// them from each field, which spares a copy of the line.
bool ReadLine(std::string_view line, ResMap& map) {
  if (line.size() < 2) return true;
  if (line.size() == 2) return false;
  std::string_view inner = line.substr(1, line.size() - 3);
  std::string_view fields[3];
  size_t count = 0;
  for (size_t start = 0; count < 3;) {
    size_t comma = inner.find(',', start);
    fields[count++] = inner.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count < 3) return false;
  std::optional<int32_t> size;
  if (fields[2].find('\'') == std::string_view::npos)
    size = base::ParseWholeNumber(fields[2]);
  else
    size = base::ParseWholeNumber(Unquoted(fields[2]));
  if (!size) return false;
  ResInfo info;
  info.md5Path = Unquoted(fields[0]);
  info.md5 = Unquoted(fields[1]);
  info.size = *size;
  map.Set(std::move(info));
  return true;
}

template <class OnInvalid>
void ReadManifest(std::string_view text, ResMap& map, OnInvalid onInvalid) {
  map.Reserve(map.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for (;;) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!ReadLine(line, map)) onInvalid(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}
}  // namespace

void ReadManifestLines(std::string_view text, ResMap& map) {
  ReadManifest(text, map, [](std::string_view) {});
}

std::string_view WithoutTornLine(std::string_view text) {
  if (text.empty() || text.back() == '}') return text;
  // The list may end in a torn line after a crash: keep up to the last complete line.
  size_t brace = text.rfind('}');
  size_t keep = brace == std::string_view::npos ? 1 : std::min(brace + 2, text.size());
  return text.substr(0, keep);  // a whole list ends in "}\n" and stays as it is
}

void UpdatePass::LoadResourceMap(std::string_view content, ResMap& resMap) {
  if (content.empty()) {
    LogWarning("Can't load file_list");
    return;
  }
  ReadManifest(content, resMap,
               [](std::string_view line) { LogWarning("invalid line: " + std::string(line)); });
}

bool UpdatePass::LoadServerResourceMap(std::string_view versionLine) {
  // The bytes just fetched, parsed where they are; read back from storage only when this
  // pass fetched none (a caller that put the file there itself).
  std::optional<std::string> read;
  if (!fetchedManifest_) {
    try {
      read = Storage().Read(kServerListName);
    } catch (const std::exception& e) {
      platform::LogError(e.what());
      return false;
    }
    if (!read) return false;
  }
  const std::string& text = fetchedManifest_ ? *fetchedManifest_ : *read;
  // publish names each version by its manifest's MD5; a manifest with another digest is
  // not the one of this version (garbled on the way, or from another publish). The digest
  // is computed on a thread of its own while the lines are read into a map of their own.
  std::optional<std::string> digest;
  std::thread hashing;
  if (IsMd5Text(versionLine)) hashing = std::thread([&] { digest = platform::Md5Hex(text); });
  ResMap parsed;
  try {
    ReadManifest(text, parsed, [](std::string_view) {});
  } catch (...) {
    if (hashing.joinable()) hashing.join();
    throw;
  }
  if (hashing.joinable()) hashing.join();
  if (digest && !SameHex(*digest, versionLine)) {
    platform::LogError(std::string(kServerListName) + " is not the manifest of version " +
                       std::string(versionLine) + ": its MD5 is " + *digest);
    return false;
  }
  if (!ManifestMatchesStatement(text)) return false;
  if (text.empty()) {
    LogWarning("LoadServerResourceMap Can't load file_list");
    return true;
  }
  if (parsed.empty()) {
    platform::LogError(std::string(kServerListName) + " holds no readable line in its " +
                       std::to_string(text.size()) + " bytes");
    return false;
  }
  if (m_gameResDict.empty()) {
    m_gameResDict = std::move(parsed);
  } else {
    for (const auto& [path, entry] : parsed) m_gameResDict.Set(entry);
  }
  return true;
}

void UpdatePass::LoadTempResourceMap() {
  StateFiles storage = Storage();
  std::optional<std::string> read = storage.Read(kTempListName);
  if (!read) return;
  const std::string_view text = WithoutBom(*read);
  const std::string_view whole = WithoutTornLine(text);
  if (whole.size() < text.size()) storage.Write(kTempListName, whole);
  LoadResourceMap(whole, m_tempResDict);
}

platform::Task<void> UpdatePass::LoadLocalResourceMap() {
  if (std::optional<std::string> text = Storage().Read(kLocalListName)) {
    LoadResourceMap(WithoutBom(*text), m_localResDict);
    co_return;
  }
  std::string address = platform::Engine::Current().Application().streamingAssetsPath + "/" +
                        std::string(kServerListName);
  if (address.find("://") == std::string::npos) address = platform::FileUrl(address);
  platform::HttpRequest request(address, platform::HttpRequest::Origin::LocalRead);
  request.SetMaxBodyBytes(kMaxManifestBytes);
  co_await request.Send();
  if (request.error().empty()) {
    if (request.result() == platform::HttpResult::Success)
      LoadResourceMap(request.text(), m_localResDict);
    LogInfo(std::to_string(m_localResDict.size()) + " file(s) exist in game.");
  } else {
    LogInfo("获取配置信息失败!" + request.error());
  }
}

}  // namespace hotlaunch::update
