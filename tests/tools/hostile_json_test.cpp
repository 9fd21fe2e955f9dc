// The hotlaunch binary against JSON made to exhaust it: a version reply and a release
// statement whose few KB on the wire stand for tens of MiB of nesting or of values. Each
// launch must reach the game from its app package, with its memory near what a plain
// launch holds and no frame frozen by the reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/text_files.h"
#include "tools/hotlaunch/publish.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::Read;
using testsupport::ShellQuote;
using testsupport::Write;

struct Launch {
  int exitCode = -1;
  std::string err;
  double peakMiB = 0;
  double longestFrameMs = -1;
  bool Has(const std::string& part) const { return err.find(part) != std::string::npos; }
};

// The sample game with its app package, a version server whose reply a test sets, and the
// content tree served beside it. `signedBuild` publishes a signed version 2 and trusts its
// key, so that the launch fetches the statement.
struct Site {
  platform::testing::TempDir dir;
  fs::path root = dir.path();
  fs::path content = root / "content";
  fs::path package = root / "package";
  testsupport::LoopbackServer server;
  std::string reply;  // the version reply's body as sent (compressed)

  explicit Site(bool signedBuild) {
    fs::copy(fs::path(HOTLAUNCH_SOURCE_DIR) / "examples/sample-game", root / "game",
             fs::copy_options::recursive);
    tools::Publish({.gameDir = (root / "game").string(),
                    .outDir = content.string(),
                    .appPackageDir = package.string()});
    std::string keys;
    if (signedBuild) {
      const platform::Ed25519KeyPair pair = platform::GenerateEd25519KeyPair();
      Write(root / "release-private.pem", pair.privatePem);
      Write(root / "game/hotfix/YConfig.lua",
            "GameConfig = { title = 'Sample game', version = 2 }\n");
      tools::Publish({.gameDir = (root / "game").string(),
                      .outDir = content.string(),
                      .signKeyFiles = {(root / "release-private.pem").string()},
                      .product = "sample"});
      std::string line;
      for (size_t at = 0; at < pair.publicPem.size();) {
        size_t end = pair.publicPem.find('\n', at);
        std::string part = pair.publicPem.substr(at, end - at);
        if (part.rfind("-----", 0) != 0) line += part;
        at = end == std::string::npos ? pair.publicPem.size() : end + 1;
      }
      keys = R"(,"releaseKeys":[")" + line + R"("])";
    }
    server.server().Get("/client/getVersion", [this](const auto&, httplib::Response& res) {
      res.set_content(reply, "application/octet-stream");
    });
    server.server().Get(R"(/StreamingAssets/(.*))",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          std::optional<std::string> bytes =
                              platform::ReadFile((content / req.matches[1].str()).string());
                          if (bytes)
                            res.set_content(*bytes, "application/octet-stream");
                          else
                            res.status = 404;
                        });
    server.Start();
    reply = platform::DeflateZlib(R"({"code":1000,"data":{"resUrl":")" +
                                  platform::EscapeDataString(server.Base()) + R"("}})");
    Write(root / "res/GameVersion.json",
          R"({"VersionCode":"1.0.0","GameEnvType":1,"ProductID":"sample"})");
    Write(root / "res/config.json", R"({"center3":")" + server.Base() +
                                        R"(","url":{"phpKey":"p","reportKey":"r"})" + keys + "}");
  }
  ~Site() { server.Stop(); }

  // Runs the host until the game runs (or it gives up), then stops it.
  Launch Run() {
    const fs::path errFile = root / "run.err";
    testsupport::BackgroundProcess run(ShellQuote(HOTLAUNCH_BINARY) + " run --fps 60 --data " +
                                           ShellQuote((root / "data").string()) + " --package " +
                                           ShellQuote(package.string()) + " --resources " +
                                           ShellQuote((root / "res").string()),
                                       (root / "run.out").string(), errFile.string());
    Launch launch;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      launch.err = Read(errFile);
      if (launch.Has("GameMain: the game runs") || launch.Has("\nhotlaunch: ")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    launch.exitCode = run.Stop();
    launch.err = Read(errFile);
    launch.peakMiB = static_cast<double>(run.PeakRssKiB()) / 1024;
    std::smatch longest;
    if (std::regex_search(launch.err, longest, std::regex(R"(longest ([0-9.]+) ms)")))
      launch.longestFrameMs = std::stod(longest[1]);
    return launch;
  }
};

std::string Flat(size_t bytes) {
  std::string text = "[0";
  while (text.size() + 3 < bytes) text += ",0";
  return text + "]";
}

// The old reader built the whole tree before it looked at its depth: 5.0 GB and a frame of
// 10 s for the first, 2.5 GB for the second, 3.1 GB and 8 s for the statement.
TEST(HostileJsonTest, HugeDocumentsAreRefusedWhileTheyAreRead) {
  struct Case {
    const char* name;
    bool signedBuild;
    std::string reply;      // the version reply's text; empty: an honest one
    std::string statement;  // served as updaterelease.json; empty: the published one
    const char* log;
  };
  const Case cases[] = {
      {"63 MiB of [ in a 64 KB compressed reply", false, std::string(63u << 20, '['), "",
       "[warning] version reply: not JSON; ignored"},
      {"a flat list of 62 MiB", false, Flat(62u << 20), "",
       "[warning] version reply: not JSON; ignored"},
      {"1 MiB of [, under the inflated size cap", false, std::string((1u << 20) - 1, '['), "",
       "[warning] version reply: JSON nested deeper than 32 levels; ignored"},
      {"a flat list of 1 MiB", false, Flat(1u << 20), "",
       "[warning] version reply: JSON holding more than 16384 values; ignored"},
      {"40 MiB of [ as the release statement", true, "", std::string(40u << 20, '['),
       "[error] release check failed: updaterelease.json: not a release statement: JSON nested "
       "deeper than 8 levels"},
      {"a flat statement of 40 MiB", true, "", Flat(40u << 20),
       "[error] release check failed: updaterelease.json: not a release statement: JSON "
       "holding more than 4096 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.signedBuild);
    if (!c.reply.empty()) site.reply = platform::DeflateZlib(c.reply);
    if (!c.statement.empty()) Write(site.content / "updaterelease.json", c.statement);
    Launch run = site.Run();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(run.Has("GameMain: the game runs: Sample game v1")) << run.err;
    EXPECT_TRUE(run.Has(c.log)) << run.err;
    // A plain launch holds about 20 MiB (three times that under the sanitizers); the
    // statement's body itself is 40 MiB.
    EXPECT_LT(run.peakMiB, 400) << run.err;
    EXPECT_GE(run.longestFrameMs, 0) << run.err;
    EXPECT_LT(run.longestFrameMs, 2000) << run.err;
    std::printf("%s: peak %.1f MiB, longest frame %.1f ms\n", c.name, run.peakMiB,
                run.longestFrameMs);
  }
}

}  // namespace
}  // namespace hotlaunch
