// What a script reads of a launch: `run --json` through each outcome (no change, updated,
// failed, rolled back, refused), `--expect-version` and its exit code, and `publish --json`.
// One signed project from `hotlaunch init`, launched again and again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/text_files.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using platform::JsonValue;
using testsupport::Read;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::Write;

// Builds one project on disk and offers the steps of a release cycle as helpers: change the game,
// publish it, serve it, launch it. The helpers share state through the project directory, where
// publish fills content and successive launches keep their records in data. A test therefore has
// to publish before it launches, and to call Serve once before launches that need the content
// host. Publish and Run hand back the JSON the binary printed.
struct Project {
  platform::testing::TempDir dir;
  fs::path root = dir.path() / "p";
  std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  // The port is chosen before init runs because the same number goes to init and later to serve,
  // so the project and its server agree on it.
  std::string port = std::to_string(testsupport::FreeLoopbackPort());
  // Declared last, so it is destroyed first, while the directory the server works in still exists.
  std::unique_ptr<testsupport::BackgroundProcess> serve;

  Project() {
    auto made = RunCommand(binary + " init " + ShellQuote(root.string()) + " --port " + port);
    // An EXPECT is used because ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(made.exitCode, 0) << made.err;
  }
  // The command runs inside the project directory, so the relative paths in the other helpers
  // (game, content, data, keys) resolve there and the test process keeps its own directory.
  std::string In() const { return "env -C " + ShellQuote(root.string()) + " " + binary; }
  // publish --json; its summary.
  JsonValue Publish(const std::string& extra, int exitCode = 0) {
    auto r = RunCommand(In() + " publish --game game --out content --json " + extra);
    EXPECT_EQ(r.exitCode, exitCode) << r.err;
    // The summary is parsed whatever the exit code was, since a refused publish also explains
    // itself in JSON.
    return platform::ParseJson(r.out);
  }
  JsonValue PublishSigned(const std::string& extra = "") {
    return Publish("--sign-key keys/release-private.pem --product p " + extra);
  }
  // Rewriting this one module is enough to make a different release: a publish after it finds one
  // changed file and no new ones.
  void SetVersion(int version) {
    Write(root / "game/hotfix/YConfig.lua",
          "GameConfig = { title = 'Sample game', version = " + std::to_string(version) + " }\n");
  }
  void Serve() {
    serve = std::make_unique<testsupport::BackgroundProcess>(
        In() + " serve --quiet --config resources/formal/config.json --content content --port " +
            port + " --port-file port --db telemetry.sqlite",
        (root / "serve.out").string(), (root / "serve.err").string());
    // The port file appears once the server is up, so a launch that follows does not race its
    // start.
    ASSERT_FALSE(testsupport::WaitForFile((root / "port").string(), 10).empty());
  }
  // run --json -: the summary, with the run's stderr beside it.
  struct Launch {
    testsupport::ProcessResult r;
    JsonValue summary;
  };
  // An argument replaces the default frame count instead of adding to it, which is why callers
  // with other options repeat --frames 150.
  Launch Run(const std::string& extra = "--frames 150") {
    Launch l;
    l.r = RunCommand(In() +
                     " run --fps 60 --data data --package package --resources resources/formal "
                     "--json - " +
                     extra);
    // Stdout must hold exactly one JSON document. Anything else is recorded as a failure with the
    // text that was printed, and the launch is still returned.
    try {
      l.summary = platform::ParseJson(l.r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not one JSON summary on stdout: " << e.what() << "\n" << l.r.out;
    }
    return l;
  }
};

const std::string& Text(const JsonValue& v, const char* name) {
  return v.Find(name)->AsString();
}
int64_t Number(const JsonValue& v, const char* a, const char* b) {
  // The starting value of -1 matches no count expected in these tests, so a figure that was not
  // read cannot pass for a real one.
  int64_t n = -1;
  v.Find(a)->Find(b)->GetInt64(n);
  return n;
}

// The steps depend on each other: every launch starts from the data directory the previous one
// left. Version 2 is the last release that starts properly, so the rollback, the refusal and the
// failed download must all end on it.
TEST(RunSummaryTest, EachOutcomeTheReleaseThatStartedAndTheExpectedVersion) {
  Project p;
  // The release is also written into package, the directory Run passes as --package, so the first
  // launch finds its files locally.
  const JsonValue v1 = p.PublishSigned("--app-package package");
  EXPECT_EQ(Number(v1, "files", "total"), 4);
  EXPECT_EQ(Number(v1, "files", "new"), 4);
  EXPECT_EQ(Number(v1, "statement", "serial"), 1);
  const std::string version1 = Text(v1, "version");
  p.Serve();

  // The first launch records the packaged release, up to date: nothing fetched.
  auto first = p.Run();
  EXPECT_EQ(first.r.exitCode, 0) << first.r.err;
  // The outcome is "updated" although no file is fetched, because this launch records a release
  // for the first time.
  EXPECT_EQ(Text(first.summary, "outcome"), "updated");
  EXPECT_EQ(Text(*first.summary.Find("release"), "version"), version1);
  EXPECT_EQ(Number(first.summary, "release", "serial"), 1);
  EXPECT_EQ(Text(first.summary, "gameStart"), "handed over");
  EXPECT_EQ(Number(first.summary, "fetched", "files"), 0);
  EXPECT_TRUE(first.summary.Find("timeToGameMs")->IsInteger());
  // 150 frames are requested; the lower bound leaves room for a slow machine.
  EXPECT_GT(Number(first.summary, "frames", "count"), 100);
  EXPECT_TRUE(first.summary.Find("firstProblem")->IsNull()) << first.r.err;
  EXPECT_EQ(first.r.out.find("启动中"), std::string::npos) << "the label goes to stderr";

  auto again = p.Run("--frames 150 --expect-version " + version1);
  EXPECT_EQ(again.r.exitCode, 0) << again.r.err;
  EXPECT_EQ(Text(again.summary, "outcome"), "no change");

  // A new module: one bundle fetched, and a script expecting the old release is told.
  p.SetVersion(2);
  const JsonValue v2 = p.PublishSigned();
  EXPECT_EQ(Number(v2, "files", "changed"), 1);
  EXPECT_EQ(Number(v2, "files", "new"), 0);
  const std::string version2 = Text(v2, "version");
  auto updated = p.Run("--frames 150 --expect-version " + version1);
  // Exit code 4 reports only the mismatch. The new release has started all the same, and later
  // steps build on it.
  EXPECT_EQ(updated.r.exitCode, 4) << updated.r.err;
  EXPECT_EQ(Text(updated.summary, "outcome"), "updated");
  EXPECT_EQ(Text(*updated.summary.Find("release"), "version"), version2);
  EXPECT_EQ(Number(updated.summary, "fetched", "files"), 1);
  // The byte count equals the size of the published bundle, which shows that the one file fetched
  // was this one.
  EXPECT_EQ(Number(updated.summary, "fetched", "bytes"),
            static_cast<int64_t>(fs::file_size(p.root / "content/hotfix.unity3d")));
  // The summary must carry the same exit code the process returned, so a script can rely on
  // either.
  int64_t exit = 0;
  updated.summary.Find("exitCode")->GetInt64(exit);
  EXPECT_EQ(exit, 4);
  EXPECT_TRUE(updated.r.err.ends_with("hotlaunch: release " + version2 + " started, not " +
                                      version1 + " (--expect-version)\n"))
      << updated.r.err;

  // A release whose first module fails: two failed starts, then the launch rolls back.
  Write(p.root / "game/hotfix/yBroken.lua", "error('broken on purpose')\n");
  p.SetVersion(3);
  p.PublishSigned();
  // Each launch is a process of its own, so the count of failed starts has to survive in the data
  // directory. Two failures are needed before the next launch gives the release up.
  for (int i = 0; i < 2; ++i) {
    auto failed = p.Run("--frames 600");
    EXPECT_EQ(failed.r.exitCode, 3) << failed.r.err;
    EXPECT_EQ(Text(failed.summary, "gameStart"), "failed");
    EXPECT_TRUE(failed.summary.Find("release")->IsNull());
  }
  auto rolled = p.Run();
  EXPECT_EQ(rolled.r.exitCode, 0) << rolled.r.err;
  EXPECT_EQ(Text(rolled.summary, "outcome"), "rolled back");
  EXPECT_EQ(Text(*rolled.summary.Find("release"), "version"), version2);

  // Unsigned content for a signed build: refused, and the old release starts.
  fs::remove(p.root / "game/hotfix/yBroken.lua");
  p.SetVersion(4);
  // Publishing unsigned over signed content also takes away the old statement; otherwise it would
  // remain beside files it does not describe.
  EXPECT_TRUE(p.Publish("--unsigned").Find("statementRemoved")->AsBool());
  auto refused = p.Run();
  EXPECT_EQ(refused.r.exitCode, 0) << refused.r.err;
  EXPECT_EQ(Text(refused.summary, "outcome"), "refused");
  EXPECT_EQ(Text(*refused.summary.Find("release"), "version"), version2);

  // A file the content host does not have: the pass fails, the old release starts.
  p.SetVersion(5);
  p.PublishSigned();
  // The bundle is removed after publishing, so the release still lists a file that the host can no
  // longer deliver.
  fs::remove(p.root / "content/hotfix.unity3d");
  auto failed = p.Run("--frames 400");
  // A failed update is not a failed start: the exit code stays 0 and the trouble shows in outcome
  // and firstProblem.
  EXPECT_EQ(failed.r.exitCode, 0) << failed.r.err;
  EXPECT_EQ(Text(failed.summary, "outcome"), "failed");
  EXPECT_EQ(Text(*failed.summary.Find("release"), "version"), version2);
  EXPECT_EQ(Text(failed.summary, "firstProblem").rfind("File Download Error : ", 0), 0u)
      << Text(failed.summary, "firstProblem");
}

TEST(RunSummaryTest, ARunThatNeverLaunchesHasNoOutcomeAndTheSummaryGoesToAFile) {
  Project p;
  // The launch waits for an SDK start that never comes, so no server is needed. Expecting v1 when
  // no release started counts as a mismatch, hence exit code 4.
  auto r = RunCommand(p.In() +
                      " run --fps 0 --frames 30 --sdk-init never --data data --resources "
                      "resources/plain --json summary.json --expect-version v1");
  EXPECT_EQ(r.exitCode, 4) << r.err;
  const JsonValue summary = platform::ParseJson(Read(p.root / "summary.json"));
  EXPECT_TRUE(summary.Find("outcome")->IsNull());
  EXPECT_TRUE(summary.Find("release")->IsNull());
  EXPECT_EQ(Text(summary, "gameStart"), "not started");
  // A run of 30 frames reports 29, so the count must not be compared with the option as if they
  // were equal.
  EXPECT_EQ(Number(summary, "frames", "count"), 29);
  int64_t exit = 0;
  summary.Find("exitCode")->GetInt64(exit);
  EXPECT_EQ(exit, 4);
  // With the summary in a file, stdout is free for the label; with "--json -" the label moves to
  // stderr.
  EXPECT_NE(r.out.find("启动中10%"), std::string::npos) << "the label stays on stdout";
}

TEST(RunSummaryTest, APublishThatWritesNothingSaysWhyInJson) {
  Project p;
  // A name is missing after "local", so the module cannot compile and the publish stops with exit
  // code 2.
  Write(p.root / "game/hotfix/GameMain.lua", "local = 1\n");
  const JsonValue refused = p.Publish("", 2);
  EXPECT_FALSE(refused.Find("published")->AsBool());
  const platform::JsonArray& reasons = refused.Find("reasons")->AsArray();
  // The size is asserted first because the next check indexes the first element.
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].AsString(),
            "game/hotfix/GameMain.lua: module GameMain does not compile, line 1: <name> expected "
            "near '='");
}

}  // namespace
}  // namespace hotlaunch
