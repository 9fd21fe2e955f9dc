#pragma once
// A launcher in the test host whose update pass reads from a content server at `base`
// (the resource address; content under "StreamingAssets/"), with helpers to publish
// source trees and to look at storage afterwards.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "hotlaunch/launcher/start_scene.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/server/b_php_api.h"
#include "tools/hotlaunch/publish.h"

namespace hotlaunch::update::test {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// A line of the temporary list.
inline std::string TempListLine(const std::string& path, const std::string& md5) {
  return "{'" + path + "','" + md5 + "','1'}\n";
}

inline std::string ReadText(const fs::path& file) {
  return platform::ReadFile(file.string()).value_or("<missing>");
}

// A source tree, published into a content tree.
struct Content {
  platform::testing::TempDir dir;
  fs::path source = dir.path() / "source";
  fs::path tree = dir.path() / "tree";
  std::map<std::string, std::string> files;  // path -> bytes

  void Set(const std::string& path, const std::string& bytes) {
    files[path] = bytes;
    WriteFile(source / path, bytes);
  }
  tools::PublishSummary Publish() {
    return tools::Publish({.sourceDir = source.string(), .outDir = tree.string()});
  }
  std::string Md5Of(const std::string& path) const { return platform::Md5Hex(files.at(path)); }
  // Serves `manifest` in place of the published one, under a version that names it (as
  // publish names each version by its manifest's MD5).
  void ReplaceManifest(const std::string& manifest) {
    WriteFile(tree / "dllfiles.txt", manifest);
    WriteFile(tree / "updatever.txt", platform::Md5Hex(manifest) + "\n");
  }
  std::string ManifestLine(const std::string& path) const {
    return "{'" + path + "','" + Md5Of(path) + "','" + std::to_string(files.at(path).size()) + "'}";
  }
};

// The three bundles and two plain files.
inline void FillSample(Content& c) {
  c.Set("aot.unity3d", "aot bundle bytes");
  c.Set("hotfix.unity3d", "hotfix bundle bytes");
  c.Set("xhotfix/base.unity3d", "base bundle bytes");
  c.Set("a.txt", "plain a");
  c.Set("dir/b.bin", std::string(5000, 'b'));
}

struct UpdateHost {
  platform::testing::TestHost host;
  launcher::StartScene scene{};
  fs::path storage;
  fs::path package;
  int completions = 0;
  int exceptions = 0;

  // `options` puts doubles in place of the host's files or HTTP.
  explicit UpdateHost(const std::string& base, platform::testing::TestHostOptions options = {})
      : host(std::move(options)) {
    host.resources().Set("GameVersion", "{}");
    scene = launcher::BuildStartScene(host.engine().GetScene());
    host.Step();  // the first frame creates the wait list
    storage = host.engine().Application().persistentDataPath;
    package = host.engine().Application().streamingAssetsPath;
    launcher::LoadDll::SetUpdateLocations(base + "StreamingAssets/", storage.string() + "/");
    server::B_PhpApi::md5 = "";
  }

  // Runs one update pass to its end (its task's, after the completion callback); false when
  // it did not end in time.
  bool RunPass(double timeoutSeconds = 60) {
    int before = completions;
    bool ended = false;
    auto whole = [](platform::Task<void> pass, bool& end) -> platform::Task<void> {
      co_await std::move(pass);
      end = true;
    };
    scene.launcher->StartCoroutine(
        whole(scene.launcher->DownLoadAssets([this] { ++completions; }, [this] { ++exceptions; }),
              ended));
    return host.StepUntil([&] { return completions > before && ended; }, timeoutSeconds);
  }

  // Every file the manifest lists is in storage with its digest, or, never fetched, in the
  // app package with it.
  void ExpectStorageMatches(const Content& c) const {
    for (const auto& [path, bytes] : c.files) {
      std::optional<std::string> held = platform::ReadFile((storage / path).string());
      if (!held) held = platform::ReadFile((package / path).string());
      EXPECT_TRUE(held) << path << " is neither in storage nor in the package";
      if (held) {
        EXPECT_EQ(platform::Md5Hex(*held), c.Md5Of(path)) << path;
      }
    }
  }
  bool AnyTempFileLeft() const {
    for (const auto& e : fs::recursive_directory_iterator(storage))
      if (e.path().extension() == ".temp") return true;
    return false;
  }
};

}  // namespace hotlaunch::update::test
