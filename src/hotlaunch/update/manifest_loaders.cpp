// The manifest readers of the launcher: one reading rule for every manifest, a torn last
// line of the temporary list cut before it is read.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "hotlaunch/base/whole_number.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/off_main_thread.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/manifest_lines.h"
#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::update {

using platform::LogInfo;
using platform::LogWarning;

bool IsMd5Text(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// The number of line breaks, counted in runs of 255 bytes whose count fits a byte, which
// compilers turn into wide compares (std::count's 64-bit sum is several times slower).
size_t CountLineBreaks(std::string_view text) {
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.size(), at + 255);
    uint8_t run = 0;
    for (; at < end; ++at) run = static_cast<uint8_t>(run + (text[at] == '\n'));
    count += run;
  }
  return count;
}

namespace {
std::string_view WithoutBom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// A field as the reading rule sees it: without its apostrophes. The usual field is quoted
// at both ends and holds no other, and is then a view into the line; any other is copied
// into `spare` without them.
std::string_view Unquoted(std::string_view field, std::string& spare) {
  if (field.size() >= 2 && field.front() == '\'' && field.back() == '\'') {
    std::string_view inside = field.substr(1, field.size() - 2);
    if (inside.find('\'') == std::string_view::npos) return inside;
  } else if (field.find('\'') == std::string_view::npos) {
    return field;
  }
  spare.clear();
  for (char c : field)
    if (c != '\'') spare += c;
  return spare;
}

// The size field: plain digits are read at once, anything else by the usual rule (blanks,
// a sign, the 32-bit range).
std::optional<int32_t> SizeField(std::string_view text) {
  if (!text.empty() && text.size() <= 9) {  // nine digits cannot leave 32 bits
    int32_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      value = value * 10 + (text[i] - '0');
    if (i == text.size()) return value;
  }
  return base::ParseWholeNumber(text);
}

// One line as the reading rule sees it, held until its entry goes into the map.
struct Line {
  enum Kind { Skipped, Invalid, Entry } kind = Skipped;
  std::string_view text;
  ResMap::Key path;
  std::string_view md5;
  int32_t size = 0;
  std::string spare[3];  // fields that had to be copied without their apostrophes
};

// Removing every apostrophe and then splitting at commas is the same as splitting first and
// removing them from each field, which spares a copy of the line.
void ReadLine(std::string_view text, Line& line) {
  line.text = text;
  line.kind = text.size() < 2 ? Line::Skipped : Line::Invalid;
  if (text.size() <= 2) return;
  std::string_view inner = text.substr(1, text.size() - 3);
  std::string_view fields[3];
  size_t count = 0;
  for (size_t start = 0; count < 3;) {
    size_t comma = inner.find(',', start);
    fields[count++] = inner.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (count < 3) return;
  std::optional<int32_t> size = SizeField(Unquoted(fields[2], line.spare[2]));
  if (!size) return;
  line.kind = Line::Entry;
  line.path = ResMap::KeyOf(Unquoted(fields[0], line.spare[0]));
  line.md5 = Unquoted(fields[1], line.spare[1]);
  line.size = *size;
}

// One pass over the text. Each entry's slot in the map's index is fetched a few lines
// before the entry goes in, so a large manifest does not wait on memory line by line.
// `lineBreaks`: the text's, when the caller has counted them already.
template <class OnInvalid>
void ReadManifest(std::string_view text, ResMap& map, OnInvalid onInvalid,
                  std::optional<size_t> lineBreaks = std::nullopt) {
  // Room for as many entries as the text can hold lines long enough to be one, so that a
  // text of line breaks alone reserves nothing; beyond a million the map grows as it goes.
  constexpr size_t kShortestEntryLine = sizeof("{'a','b','0'}");
  constexpr size_t kMostReserved = 1 << 20;
  map.Reserve(map.size() + std::min({(lineBreaks ? *lineBreaks : CountLineBreaks(text)) + 1,
                                     text.size() / kShortestEntryLine + 1, kMostReserved}));
  constexpr size_t kAhead = 8;
  std::array<Line, kAhead> ahead;
  size_t first = 0, held = 0;
  auto putFirst = [&] {
    const Line& line = ahead[first];
    if (line.kind == Line::Entry)
      map.Set(line.path, line.md5, line.size);
    else
      onInvalid(line.text);
    first = (first + 1) % kAhead;
    --held;
  };
  for (bool more = true; more;) {
    size_t lf = text.find('\n');
    more = lf != std::string_view::npos;
    Line& line = ahead[(first + held) % kAhead];
    ReadLine(text.substr(0, lf), line);
    if (more) text.remove_prefix(lf + 1);
    if (line.kind == Line::Skipped) continue;
    if (line.kind == Line::Entry) map.Prefetch(line.path);
    if (++held == kAhead) putFirst();
  }
  while (held > 0) putFirst();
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
  std::optional<std::string> read;
  try {
    read = Storage().Read(kServerListName);
  } catch (const std::exception& e) {
    platform::LogError(e.what());
    return false;
  }
  return read && ReadServerManifest(*read, versionLine);
}

bool UpdatePass::ReadServerManifest(std::string_view text, std::string_view versionLine) {
  const size_t lines = CountLineBreaks(text);
  if (lines > kMaxManifestLines) {
    platform::LogError(std::string(kServerListName) + " has " + std::to_string(lines) +
                       " lines, more than the " + std::to_string(kMaxManifestLines) +
                       " a manifest may have");
    return false;
  }
  // publish names each version by its manifest's MD5; a manifest with another digest is
  // not the one of this version (garbled on the way, or from another publish). The digest
  // is computed on a thread of its own while the lines are read into a map of their own.
  std::optional<std::string> digest;
  std::optional<platform::OffMainThread> hashing;  // joined before `digest` goes
  if (IsMd5Text(versionLine)) hashing.emplace([&] { digest = platform::Md5Hex(text); });
  ResMap parsed;
  ReadManifest(
      text, parsed, [](std::string_view) {}, lines);
  if (hashing) hashing->Finish();
  if (digest && !SameDigest(*digest, versionLine)) {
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
