// A content host whose certificate comes from a studio's own CA, through the binary: trusted
// by the configuration's caFile (absolute, or a file of the app package) or by run
// --ca-file the launch fetches everything and hands over; trusted by nothing it says why,
// finds "No Change" and starts nothing new.
#include <gtest/gtest.h>

#include <filesystem>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

// A bare JSON member without braces, used in both the server's keys.json and each launch's
// config.json, so the two sides hold the same keys and the version query is not refused for its
// signature.
constexpr const char* kKeys = R"("url":{"phpKey":"ca-php-31f","reportKey":"ca-report-8e0"})";

// The version server speaks plain HTTP and only the content host uses TLS, so the CA decides
// nothing but whether the content can be fetched.
TEST(PrivateCaTest, TheConfigurationOrTheRunOptionTrustsTheStudiosCa) {
  platform::testing::TempDir dir;
  const fs::path root = dir.path();
  const std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
           fs::copy_options::recursive);
  auto published =
      RunCommand(binary + " publish --quiet --game " + ShellQuote((root / "game").string()) +
                 " --out " + ShellQuote((root / "content").string()));
  ASSERT_EQ(published.exitCode, 0) << published.err;
  testsupport::Nginx nginx(root / "content", {.tls = true});
  Write(root / "keys.json", std::string("{") + kKeys + "}");
  // Sends launches to the nginx host for content; serve gets this file through --version-file and
  // no --content tree of its own.
  Write(root / "version.json", R"({"resUrl":")" + nginx.Tls11Base() + R"("})");
  testsupport::BackgroundProcess serve(
      binary + " serve --quiet --port 0 --port-file " + ShellQuote((root / "port").string()) +
          " --config " + ShellQuote((root / "keys.json").string()) + " --version-file " +
          ShellQuote((root / "version.json").string()),
      (root / "serve.out").string(), (root / "serve.err").string());
  std::string port = testsupport::WaitForFile((root / "port").string(), 10);
  ASSERT_FALSE(port.empty());
  port.pop_back();
  const std::string versionServer = "http://127.0.0.1:" + port + "/";
  fs::create_directories(root / "package/certs");
  // Lies in the package for every case, the untrusted one included, which shows that a CA file
  // there counts only when caFile names it.
  fs::copy_file(nginx.CaFile(), root / "package/certs/studio-ca.pem");
  Write(root / "res/GameVersion.json", R"({"VersionCode":"1.0.0","GameEnvType":1})");

  struct Case {
    const char* name;
    std::string caMember;  // config.json's caFile member, with its comma
    // Starts with a space because it is appended straight after the quoted --resources path.
    std::string runOption;
    bool trusted;
  } const cases[] = {
      {"nothing trusts the CA", "", "", false},
      {"config.json, absolute", R"("caFile":")" + nginx.CaFile() + R"(",)", "", true},
      {"config.json, a file of the package", R"("caFile":"certs/studio-ca.pem",)", "", true},
      {"run --ca-file", "", " --ca-file " + ShellQuote(nginx.CaFile()), true},
  };
  int run = 0;
  // The runs go one after another because they share res/config.json, which is rewritten for each
  // case.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Write(root / "res/config.json",
          R"({"game_code":"ca","center3":")" + versionServer + "\"," + k.caMember + kKeys + "}");
    // A fresh folder for each run, data0 to data3, so that no case finds the ver.txt or content an
    // earlier one fetched.
    const fs::path data = root / ("data" + std::to_string(run++));
    // 150 frames at 60 a second end the run by itself after about two and a half seconds.
    auto r = RunCommand(binary + " run --fps 60 --frames 150 --data " + ShellQuote(data.string()) +
                        " --package " + ShellQuote((root / "package").string()) + " --resources " +
                        ShellQuote((root / "res").string()) + k.runOption);
    if (k.trusted) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err.find("SSL certificate problem"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("GameMain: the game runs"), std::string::npos) << r.err;
      EXPECT_TRUE(fs::exists(data / "ver.txt"));
    } else {
      // The exit code is left unchecked here; the case rests on the certificate message, the "No
      // Change" line and the absent ver.txt.
      EXPECT_NE(r.err.find("SSL certificate problem"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Update : Dll No Change !"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(data / "ver.txt"));
    }
  }
}

}  // namespace
}  // namespace hotlaunch
