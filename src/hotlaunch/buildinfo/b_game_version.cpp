/*
 * Turns the JSON text of a build version record into a B_GameVersion, and its two enumerations
 * back into text. ParseGameVersion starts from a default record and passes its fields to the Read
 * helpers, which leave a field alone when its member is absent and throw through Wrong when its
 * value does not fit. The name tables serve both directions, so a value read by name in any letter
 * case prints in the table's spelling.
 */
#include "hotlaunch/buildinfo/b_game_version.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <utility>

#include "hotlaunch/platform/json.h"

namespace hotlaunch::buildinfo {

namespace {
using platform::JsonValue;

template <class E, size_t N>
using EnumNames = std::array<std::pair<std::string_view, E>, N>;

constexpr EnumNames<EGameBuildType, 2> kBuildTypes{
    {{"Development", EGameBuildType::Development}, {"Release", EGameBuildType::Release}}};
constexpr EnumNames<EGameEnvType, 3> kEnvTypes{{{"Intranet", EGameEnvType::Intranet},
                                                {"Extranet", EGameEnvType::Extranet},
                                                {"Production", EGameEnvType::Production}}};

// The sizes are compared first because std::equal takes b's length on trust and would read past a
// shorter b. The casts matter too: std::tolower is undefined for a negative char.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void Wrong(std::string_view member, std::string_view expected) {
  throw GameVersionError("member \"" + std::string(member) + "\" must be " + std::string(expected));
}

void ReadText(const JsonValue& record, std::string_view member, std::string& field) {
  const JsonValue* v = record.Find(member);
  if (!v) return;
  if (!v->IsString()) Wrong(member, "a JSON string");
  field = v->AsString();
}

// An absent member gives nullopt, so the caller leaves its default in place; a number outside
// min..max throws instead of being clamped.
std::optional<int64_t> ReadInteger(const JsonValue& record, std::string_view member, int64_t min,
                                   int64_t max, std::string_view expected) {
  const JsonValue* v = record.Find(member);
  if (!v) return std::nullopt;
  int64_t n = 0;
  if (!v->GetInt64(n) || n < min || n > max) Wrong(member, expected);
  return n;
}

template <class E, size_t N>
void ReadEnum(const JsonValue& record, std::string_view member, const EnumNames<E, N>& names,
              E& field) {
  const JsonValue* v = record.Find(member);
  if (!v) return;
  if (v->IsString()) {
    for (const auto& [name, value] : names)
      if (SameIgnoringCase(name, v->AsString())) {
        field = value;
        return;
      }
    // Text is matched against names only, so a quoted number such as "2" ends here as well.
    Wrong(member, "a member name of its enumeration or a number");
  }
  int64_t n = 0;
  // Checked before the cast below, which would otherwise wrap: 4294967297 would turn into 1 and
  // pass for the first enumerator.
  if (!v->GetInt64(n) || n < std::numeric_limits<int32_t>::min() ||
      n > std::numeric_limits<int32_t>::max())
    Wrong(member, "a member name of its enumeration or a 32-bit number");
  // A number without a name is kept: 7 is stored as 7, and NameOf prints it as "7".
  field = static_cast<E>(n);
}

template <class E, size_t N>
std::string NameOf(E value, const EnumNames<E, N>& names) {
  for (const auto& [name, v] : names)
    if (v == value) return std::string(name);
  return std::to_string(static_cast<int32_t>(value));
}
}  // namespace

B_GameVersion ParseGameVersion(std::string_view json) {
  JsonValue record;
  try {
    record = platform::ParseJson(json, {.maxDepth = 16, .maxValues = 4096});  // a dozen members
  } catch (const platform::JsonError& e) {
    // Rethrown so that a caller meets one error type for bad syntax and bad members alike.
    throw GameVersionError(std::string("not JSON: ") + e.what());
  }
  if (!record.IsObject()) throw GameVersionError("not a JSON object");

  B_GameVersion version;
  ReadText(record, "ProductID", version.ProductID);
  ReadText(record, "Platform", version.Platform);
  ReadText(record, "VersionCode", version.VersionCode);
  if (auto n = ReadInteger(record, "BuildTimeStamp", std::numeric_limits<int64_t>::min(),
                           std::numeric_limits<int64_t>::max(), "a 64-bit integer"))
    version.BuildTimeStamp = *n;
  // These bounds make the narrowing cast below lossless.
  if (auto n = ReadInteger(record, "BuildRevision", 0, std::numeric_limits<uint32_t>::max(),
                           "an unsigned 32-bit integer"))
    version.BuildRevision = static_cast<uint32_t>(*n);
  ReadEnum(record, "GameBuildType", kBuildTypes, version.GameBuildType);
  ReadEnum(record, "GameEnvType", kEnvTypes, version.GameEnvType);
  if (const JsonValue* v = record.Find("FormalSdk")) {
    if (!v->IsBool()) Wrong("FormalSdk", "true or false");
    version.FormalSdk = v->AsBool();
  }
  ReadText(record, "AgentName", version.AgentName);
  ReadText(record, "GameResVersion", version.GameResVersion);
  return version;
}

std::string ToString(EGameBuildType type) {
  return NameOf(type, kBuildTypes);
}
std::string ToString(EGameEnvType type) {
  return NameOf(type, kEnvTypes);
}

}  // namespace hotlaunch::buildinfo
