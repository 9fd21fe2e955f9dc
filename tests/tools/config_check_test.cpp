// `hotlaunch run` checks the build's configuration before the launch: one warning per
// problem, naming the member to set, through the binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
#include "support/text_checks.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::ShellQuote;

// Has no outer braces, so that Config can join it to other members. Both keys are set, which keeps
// key warnings out of cases about something else.
constexpr const char* kKeys = R"("url":{"phpKey":"p","reportKey":"r"})";

// One configuration and the complete list of warnings expected from it, in order.
struct Case {
  // Becomes the end of the test's name through the lambda below the cases, so it must be unique
  // and made of letters, digits or underscores.
  const char* name;
  const char* record;              // GameVersion.json
  std::string config;              // config.json; empty: none
  std::vector<std::string> lines;  // the check's warnings, after "[warning] desktop host: <file>"
};

// GoogleTest calls this to show the parameter, which it would otherwise print as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// `members` must not be empty, or the object would begin with a comma. "center3":"x" becomes
// {"center3":"x","url":{...}}.
std::string Config(const std::string& members) {
  return "{" + members + "," + kKeys + "}";
}

class ConfigCheckTest : public ::testing::TestWithParam<Case> {};

// Writes the case's files into a fresh folder, runs the binary on it and cuts the warnings out of
// its stderr for comparison.
TEST_P(ConfigCheckTest, SaysBeforeTheLaunchWhichMemberToSet) {
  const Case& c = GetParam();
  platform::testing::TempDir dir;
  const fs::path resources = dir.path() / "res";
  testsupport::Write(resources / "GameVersion.json", c.record);
  // With an empty string no file is written, so that case tests a missing file rather than an
  // empty one.
  if (!c.config.empty()) testsupport::Write(resources / "config.json", c.config);
  testsupport::ProcessResult r =
      RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " run --fps 0 --frames 2 --sdk-init never --data " +
                 ShellQuote((dir.path() / "data").string()) + " --resources " +
                 ShellQuote(resources.string()));
  // The warnings do not fail the run: the cases expect exit code 0 whatever is wrong with the
  // configuration. After another code the test ends here, before stderr is compared.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Appending "" adds the trailing separator, so the prefix ends in "res/" and the text after it
  // starts with the file's name, as the expected lines do.
  const std::string prefix = "[warning] desktop host: " + (resources / "").string();
  std::vector<std::string> said;
  // Keeps the text from the end of the prefix to the end of the line: a prefix of 50 characters
  // found at 20, with the newline at 140, leaves the 70 characters from 70 on.
  for (size_t at = r.err.find(prefix); at != std::string::npos; at = r.err.find(prefix, at + 1))
    said.push_back(r.err.substr(at + prefix.size(), r.err.find('\n', at) - at - prefix.size()));
  // Compares number, order and full text, so an unexpected extra warning fails too; the Sound case
  // expects none.
  EXPECT_EQ(said, c.lines) << r.err;
}

// A std::string rather than a literal, so that a case can append further members with +.
const std::string kRoot = R"("center3":"http://127.0.0.1:1/","reportURL":"http://127.0.0.1:1/r")";
// Not a formal build, so a missing reportURL brings no warning, as OnlyCenter1OnAnIntranetBuild
// expects.
const char* kPlain = R"({"GameEnvType":1})";
const char* kFormal = R"({"GameEnvType":1,"FormalSdk":true})";

// The member that must be set follows GameEnvType: 1 expects center3, 2 expects center2 and 7
// expects center1, and the type may be a number or a name ("Extranet" counts as 2). A
// configuration that is missing or does not parse gives a single warning instead of one per
// member. FormalBuildWithoutKeysOrReports expects three, in the order phpKey, reportURL,
// reportKey. Entries of releaseKeys are counted from 1 in the message.
INSTANTIATE_TEST_SUITE_P(
    Problems, ConfigCheckTest,
    ::testing::Values(
        Case{"Sound", kFormal, Config(kRoot), {}},
        Case{"NoConfiguration",
             kPlain,
             "",
             {"config.json is missing or empty: the launch makes no version query and sends no "
              "step reports (hotlaunch init writes a project with one)"}},
        Case{"NotJson",
             kPlain,
             "{\"center3\":",
             {"config.json: not valid JSON: the launch makes no version query and sends no step "
              "reports"}},
        Case{"OnlyCenter1OnAnIntranetBuild",
             kPlain,
             Config(R"("center1":"http://127.0.0.1:1/")"),
             {"config.json: a build of GameEnvType 1 (Intranet) asks the version server at "
              "\"center3\", which is not set: set center3 to the version server's root (such as "
              "\"http://HOST:PORT/\")"}},
        Case{"ExtranetTakesCenter2",
             R"({"GameEnvType":"Extranet"})",
             Config(kRoot),
             {"config.json: a build of GameEnvType 2 (Extranet) asks the version server at "
              "\"center2\", which is not set: set center2 to the version server's root (such as "
              "\"http://HOST:PORT/\")"}},
        Case{"RootWithoutItsSlash",
             R"({"GameEnvType":7})",
             Config(R"("center1":"http://127.0.0.1:1")"),
             {"config.json: \"center1\", the version server of a build of GameEnvType 7 (7), does "
              "not end with \"/\", which the path is joined to: set center1 to the version "
              "server's root (such as \"http://HOST:PORT/\")"}},
        Case{"RootThatIsNoAddress",
             kPlain,
             Config(R"("center3":"127.0.0.1:1/")"),
             {"config.json: \"center3\", the version server of a build of GameEnvType 1 "
              "(Intranet), is not an absolute http or https address: set center3 to the version "
              "server's root (such as \"http://HOST:PORT/\")"}},
        Case{"FormalBuildWithoutKeysOrReports",
             kFormal,
             R"({"center3":"http://127.0.0.1:1/"})",
             {"config.json: \"url.phpKey\" is not set: version queries go out signed with an "
              "empty key, which a version server refuses; set url.phpKey to the version server's "
              "key",
              "config.json: \"reportURL\" is not set, and a formal build sends step reports: set "
              "reportURL to the telemetry endpoint (such as \"http://HOST:PORT/report\")",
              "config.json: \"url.reportKey\" is not set: step reports go out signed with an "
              "empty key; set url.reportKey to the telemetry endpoint's key"}},
        Case{"SignedBuildWithAKeyThatIsNoneAndNoProduct",
             kPlain,
             Config(kRoot + R"(,"releaseKeys":["abc"],"caFile":"/nowhere/ca.pem")"),
             {"config.json: \"releaseKeys\" entry 1 is no public key (neither PEM nor Base64 "
              "text): set it to a key from hotlaunch keygen",
              "GameVersion.json: \"ProductID\" is not set, and a build that takes only signed "
              "releases takes none without it: set ProductID to the --product its releases are "
              "published with",
              "config.json: \"caFile\" names /nowhere/ca.pem, which is not a file (a relative "
              "path is read from the packaged assets, --package): every https request would "
              "fail"}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace hotlaunch
