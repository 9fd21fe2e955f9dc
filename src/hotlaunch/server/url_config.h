#pragma once
// The launcher configuration, shipped as the built-in resource "config". Its four keys
// are secrets of the deployment: nothing here logs or shows them.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hotlaunch::server {

struct Url {
  std::optional<std::string> centerURL = "client";
  std::optional<std::string> loginurl = "login";
  std::optional<std::string> payUrl = "pay/qvPay/platform";
  std::optional<std::string> orderUrl = "order";
  std::optional<std::string> speechUploadURL = "up_voice.php?";
  std::optional<std::string> speechDownloadURL = "down_voice.php?";
  std::optional<std::string> photoUploadURL = "upImage/upImage?";
  std::optional<std::string> photoDownloadURL = "downImage/downImage?";
  std::optional<std::string> photoDelURL = "delImage/delImage";
  std::optional<std::string> phpKey;
  std::optional<std::string> photoKey;
  std::optional<std::string> reportKey;
  std::optional<std::string> yySKey;
};

struct URLConfig {
  std::optional<std::string> game_code;
  std::optional<std::string> center1;
  std::optional<std::string> center2;
  std::optional<std::string> center3;
  std::optional<std::string> cdnURL;
  std::optional<std::string> reportURL;
  std::optional<std::string> photoURL;
  std::optional<std::string> speechURL;
  std::optional<std::string> itnCdnURL;
  bool hotfix = true;
  bool cancel = false;
  std::optional<Url> url;
  // A release whose start fails, or whose process ends before it is healthy, this many
  // launches in a row is rolled back to the one before it; 0 keeps every release.
  int32_t rollbackAfterFailedStarts = 2;
  // What counts as a healthy start: "handover" (the game's hand-over signal) or "game"
  // (the game code's own LoadDll.MarkHealthy()).
  std::string healthyMark = "handover";
  // Whether the update pass asks for the patch index and fetches patches where it can.
  bool patches = false;
  // Whether the update pass asks for the pack index and fetches runs of small files as
  // pieces of packs, by range, where it can.
  bool packs = false;
  // The public keys whose signatures on a release this build accepts (Ed25519, PEM text or
  // its Base64 body). Empty: releases are not signed, and none is checked. More than one
  // lets a studio move to a new key before it retires the old.
  std::vector<std::string> releaseKeys;
  // The transport: the certificates to trust instead of the system's (a PEM file; a
  // relative path is read from the packaged assets), and HTTP/2 from the first byte on
  // cleartext http for a host known to take it. Peers are verified either way.
  std::optional<std::string> caFile;
  bool http2PriorKnowledge = false;
  // Content files the update pass fetches at once, 1 to 64; absent: the host's setting.
  std::optional<int32_t> downloadsInFlight;
  // The most memory the game's code may hold, in MiB (0: no ceiling); past it the game
  // code gets the runtime's "not enough memory" error.
  int32_t gameCodeMemoryMiB = 1024;
};

// The message names what is wrong but never quotes the text, which holds the keys.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Members by name; absent ones keep the defaults, unknown ones are ignored, a JSON null
// reads as absent. ConfigError for text that is not a JSON object of this shape.
URLConfig ParseURLConfig(std::string_view json);

// The member that holds the version server's root for a build of this environment type
// (GameEnvType of the build record): "center3" for Intranet (1), "center2" for Extranet
// (2), "center1" for Production (3) and any other value.
std::string_view CenterMemberFor(int32_t envType);
// That member of `c`.
const std::optional<std::string>& CenterFor(const URLConfig& c, int32_t envType);

}  // namespace hotlaunch::server
