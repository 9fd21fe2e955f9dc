/*
 * Checks a build's configuration in two stages and gathers what it finds as text lines. Text that
 * cannot be loaded, is empty or does not parse ends the check at once with a single line, since
 * the later checks all read the parsed result. After that the checks are independent: each appends
 * to one list and lets the next run, so one call can report several problems. The build record
 * decides which server address is examined and whether the reporting members matter.
 */
#include "tools/hotlaunch/config_check.h"

#include <filesystem>
#include <optional>

#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/ports/portable/dir_resources.h"
#include "hotlaunch/server/url_config.h"

namespace hotlaunch::tools {

namespace {
// An absent member and one set to "" count as the same, so callers can dereference the optional
// once this returns false.
bool Empty(const std::optional<std::string>& text) {
  return !text || text->empty();
}

// Why `address` cannot be the root of a server the launcher joins paths to; empty if it can.
std::string AddressProblem(const std::string& address, bool root) {
  if (!platform::IsFetchableAddress(address)) return "is not an absolute http or https address";
  // back() needs a non-empty string; both callers rule out an empty address before they get here.
  if (root && address.back() != '/') return "does not end with \"/\", which the path is joined to";
  return {};
}
}  // namespace

std::vector<std::string> CheckLaunchConfiguration(const buildinfo::B_GameVersion& record,
                                                  const std::string& resourcesDir,
                                                  const std::string& packageDir) {
  platform::DirResources resources(resourcesDir);
  // Prefixes nearly every message, so it is fetched before the load that may fail.
  const std::string file = resources.Origin("config");
  std::optional<std::string> text;
  try {
    text = resources.LoadText("config");
  } catch (const std::exception& e) {
    return {file + " cannot be read (" + e.what() +
            "): the launch makes no version query and sends no step reports"};
  }
  if (!text || text->empty())
    return {file + " is missing or empty: the launch makes no version query and sends no step " +
            "reports (hotlaunch init writes a project with one)"};
  server::URLConfig config;
  try {
    config = server::ParseURLConfig(*text);
  } catch (const server::ConfigError& e) {
    return {file + ": " + e.what() +
            ": the launch makes no version query and sends no step reports"};
  }

  std::vector<std::string> problems;
  const auto env = static_cast<int32_t>(record.GameEnvType);
  const std::string center(server::CenterMemberFor(env));
  const std::string build =
      "GameEnvType " + std::to_string(env) + " (" + buildinfo::ToString(record.GameEnvType) + ")";
  // The build's environment picks the member, and `center` above is the name for the same `env`;
  // both must come from one value or a message would name the wrong member.
  const std::optional<std::string>& root = server::CenterFor(config, env);
  const std::string example = " (such as \"http://HOST:PORT/\")";
  if (Empty(root))
    problems.push_back(file + ": a build of " + build + " asks the version server at \"" + center +
                       "\", which is not set: set " + center + " to the version server's root" +
                       example);
  else if (std::string why = AddressProblem(*root, true); !why.empty())
    problems.push_back(file + ": \"" + center + "\", the version server of a build of " + build +
                       ", " + why + ": set " + center + " to the version server's root" + example);
  if (!config.url || Empty(config.url->phpKey))
    problems.push_back(file + ": \"url.phpKey\" is not set: version queries go out signed with " +
                       "an empty key, which a version server refuses; set url.phpKey to the " +
                       "version server's key");
  // Other builds skip both reporting checks, so a missing reportURL yields no line for them.
  if (record.FormalSdk) {
    if (Empty(config.reportURL))
      problems.push_back(file + ": \"reportURL\" is not set, and a formal build sends step " +
                         "reports: set reportURL to the telemetry endpoint (such as " +
                         "\"http://HOST:PORT/report\")");
    else if (std::string why = AddressProblem(*config.reportURL, false); !why.empty())
      problems.push_back(file + ": \"reportURL\" " + why +
                         ": set it to the telemetry endpoint of a formal build's step reports");
    if (!config.url || Empty(config.url->reportKey))
      problems.push_back(file + ": \"url.reportKey\" is not set: step reports go out signed " +
                         "with an empty key; set url.reportKey to the telemetry endpoint's key");
  }
  for (size_t i = 0; i < config.releaseKeys.size(); ++i) {
    try {
      // The parsed key is dropped; the call is made for the KeyError it throws. Catching inside
      // the loop lets later entries be checked too, and the message counts from one: a bad key at
      // i = 1 is "entry 2".
      platform::Ed25519PublicKey::Parse(config.releaseKeys[i]);
    } catch (const platform::KeyError& e) {
      problems.push_back(file + ": \"releaseKeys\" entry " + std::to_string(i + 1) +
                         " is no public key (" + e.what() +
                         "): set it to a key from hotlaunch keygen");
    }
  }
  if (!config.releaseKeys.empty() && record.ProductID.empty())
    problems.push_back(resources.Origin("GameVersion") + ": \"ProductID\" is not set, and a " +
                       "build that takes only signed releases takes none without it: set " +
                       "ProductID to the --product its releases are published with");
  if (config.caFile && !config.caFile->empty()) {
    std::filesystem::path ca = *config.caFile;
    // With packageDir "out/assets", a caFile of "certs/ca.pem" becomes "out/assets/certs/ca.pem";
    // an absolute path stays as it is.
    if (ca.is_relative()) ca = std::filesystem::path(packageDir) / ca;
    std::error_code ec;
    // The error_code overload does not throw on a failed lookup: it returns false, so an
    // unreachable path is reported like a missing file.
    if (!std::filesystem::is_regular_file(ca, ec))
      problems.push_back(file + ": \"caFile\" names " + ca.string() +
                         ", which is not a file (a relative path is read from the packaged " +
                         "assets, --package): every https request would fail");
  }
  return problems;
}

}  // namespace hotlaunch::tools
