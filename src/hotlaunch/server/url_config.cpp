/*
 * Turns the configuration text into a checked URLConfig and picks the version server's root for an
 * environment type. ParseURLConfig starts from the struct's defaults and passes members to Text,
 * Flag and Whole, which overwrite a field only when the member is present. A wrong type or range
 * throws ConfigError, so a caller never receives a half-read configuration.
 */
#include "hotlaunch/server/url_config.h"

#include "hotlaunch/platform/json.h"

namespace hotlaunch::server {

namespace {
using platform::JsonValue;

// A configuration is a few dozen members; a list of keys may be long, never deep.
constexpr platform::JsonLimits kConfigJsonLimits{.maxDepth = 16, .maxValues = 65536};

// A missing member and a null differ: missing keeps the field's default, null clears it. So
// "centerURL": null leaves no value instead of "client".
void Text(const JsonValue& object, const char* name, std::optional<std::string>& field) {
  const JsonValue* v = object.Find(name);
  if (!v) return;
  if (v->IsNull()) {
    field.reset();
  } else if (v->IsString()) {
    field = v->AsString();
  } else {
    throw ConfigError(std::string("member \"") + name + "\" must be a JSON string");
  }
}

void Flag(const JsonValue& object, const char* name, bool& field) {
  const JsonValue* v = object.Find(name);
  if (!v) return;
  // Unlike in Text, a null is an error here, because a bool has no absent state.
  if (!v->IsBool()) throw ConfigError(std::string("member \"") + name + "\" must be true or false");
  field = v->AsBool();
}
void Whole(const JsonValue& object, const char* name, int32_t low, int32_t high, int32_t& field) {
  const JsonValue* v = object.Find(name);
  if (!v) return;
  int64_t n = 0;
  // The range is checked in 64 bits before the cast, so 4294967297 is refused instead of wrapping
  // to 1.
  if (!v->GetInt64(n) || n < low || n > high)
    throw ConfigError(std::string("member \"") + name + "\" must be a whole number from " +
                      std::to_string(low) + " to " + std::to_string(high));
  field = static_cast<int32_t>(n);
}
}  // namespace

URLConfig ParseURLConfig(std::string_view json) {
  JsonValue root;
  try {
    root = platform::ParseJson(json, kConfigJsonLimits);
  } catch (const platform::JsonLimitError& e) {
    throw ConfigError(e.what());  // names the limit, never the text
  } catch (const platform::JsonError&) {
    throw ConfigError("not valid JSON");  // the parser's message may quote the text
  }
  if (!root.IsObject()) throw ConfigError("not a JSON object");
  URLConfig c;
  Text(root, "game_code", c.game_code);
  Text(root, "center1", c.center1);
  Text(root, "center2", c.center2);
  Text(root, "center3", c.center3);
  Text(root, "cdnURL", c.cdnURL);
  Text(root, "reportURL", c.reportURL);
  Text(root, "photoURL", c.photoURL);
  Text(root, "speechURL", c.speechURL);
  Text(root, "itnCdnURL", c.itnCdnURL);
  Flag(root, "hotfix", c.hotfix);
  Flag(root, "cancel", c.cancel);
  Whole(root, "rollbackAfterFailedStarts", 0, 1000, c.rollbackAfterFailedStarts);
  Whole(root, "gameCodeMemoryMiB", 0, 1 << 20, c.gameCodeMemoryMiB);
  if (const JsonValue* mark = root.Find("healthyMark")) {
    // A null is refused here as well; only leaving the member out keeps the default.
    if (!mark->IsString() || (mark->AsString() != "handover" && mark->AsString() != "game"))
      throw ConfigError("member \"healthyMark\" must be \"handover\" or \"game\"");
    c.healthyMark = mark->AsString();
  }
  Flag(root, "patches", c.patches);
  Flag(root, "packs", c.packs);
  Text(root, "caFile", c.caFile);
  // An empty name counts as not set; ApplyTransportSettings relies on this when it reads the first
  // character.
  if (c.caFile && c.caFile->empty()) c.caFile.reset();
  Flag(root, "http2PriorKnowledge", c.http2PriorKnowledge);
  // Null and missing both leave the optional empty, so the host's setting can apply. Past this
  // test Whole either overwrites the starting 1 or throws.
  if (const JsonValue* n = root.Find("downloadsInFlight"); n && !n->IsNull()) {
    int32_t inFlight = 1;
    Whole(root, "downloadsInFlight", 1, 64, inFlight);
    c.downloadsInFlight = inFlight;
  }
  // Without this object `c.url` stays empty and the defaults of Url do not apply; an empty object
  // {} does bring them, such as "client" for centerURL.
  if (const JsonValue* u = root.Find("url"); u && !u->IsNull()) {
    if (!u->IsObject()) throw ConfigError("member \"url\" must be a JSON object");
    Url url;
    Text(*u, "centerURL", url.centerURL);
    Text(*u, "loginurl", url.loginurl);
    Text(*u, "payUrl", url.payUrl);
    Text(*u, "orderUrl", url.orderUrl);
    Text(*u, "speechUploadURL", url.speechUploadURL);
    Text(*u, "speechDownloadURL", url.speechDownloadURL);
    Text(*u, "photoUploadURL", url.photoUploadURL);
    Text(*u, "photoDownloadURL", url.photoDownloadURL);
    Text(*u, "photoDelURL", url.photoDelURL);
    Text(*u, "phpKey", url.phpKey);
    Text(*u, "photoKey", url.photoKey);
    Text(*u, "reportKey", url.reportKey);
    Text(*u, "yySKey", url.yySKey);
    c.url = std::move(url);
  }
  if (const JsonValue* keys = root.Find("releaseKeys"); keys && !keys->IsNull()) {
    if (!keys->IsArray()) throw ConfigError("member \"releaseKeys\" must be a JSON array");
    // An empty list read as "unsigned" would turn the checks off without a word.
    if (keys->AsArray().empty())
      throw ConfigError(
          "member \"releaseKeys\" is an empty list: name the public keys of signed releases, "
          "or leave the member out for unsigned ones");
    for (const JsonValue& key : keys->AsArray()) {
      // One entry of another type rejects the whole configuration; it is not skipped, so the list
      // never ends up shorter than written.
      if (!key.IsString())
        throw ConfigError("member \"releaseKeys\" must hold JSON strings (public keys)");
      c.releaseKeys.push_back(key.AsString());
    }
  }
  return c;
}

// Must choose by the same rule as CenterFor, because the warning about an unsendable address names
// this member as the source of that value.
std::string_view CenterMemberFor(int32_t envType) {
  return envType == 1 ? "center3" : envType == 2 ? "center2" : "center1";
}

const std::optional<std::string>& CenterFor(const URLConfig& c, int32_t envType) {
  // The result refers into `c`, so it is valid only as long as that configuration lives and is not
  // replaced.
  return envType == 1 ? c.center3 : envType == 2 ? c.center2 : c.center1;
}

}  // namespace hotlaunch::server
