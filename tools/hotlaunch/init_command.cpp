/*
 * Builds a project in a temporary folder beside the target, then moves it into place with one
 * rename. AddInitCommand binds the command line to InitOptions, which parsing must fill before
 * RunInit reads it. RunInit checks the target, then writes the sample game, the key pair and two
 * resource folders; the keys come before the configuration, because its text carries the public
 * key. The JSON helpers pass values around as finished JSON text, so strings go through Quoted
 * while numbers, booleans and nested objects are inserted as they are. Failures travel as
 * exceptions up to RunInit, and Staging's destructor clears away the temporary folder on the way.
 */
#include "tools/hotlaunch/init_command.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/ports/portable/files.h"
#include "tools/hotlaunch/embedded_files.h"
#include "tools/hotlaunch/keygen_command.h"
#include "tools/hotlaunch/run_command.h"

namespace hotlaunch::tools {

namespace fs = std::filesystem;

namespace {
// A signing key of the project's own: 128 bits from the system's randomness.
std::string NewKey() {
  // Four 32-bit words of eight hex digits each make a key of 32 characters.
  std::random_device source;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 4; ++i) {
    const uint32_t word = source();
    // The lowest four bits come first, so the word 0x1234abcd is written as "dcba4321"; zero
    // digits are kept, which holds the length fixed.
    for (int shift = 0; shift < 32; shift += 4) key += kHex[(word >> shift) & 0xF];
  }
  return key;
}

// The JSON writer adds the quotes and any escapes, so a folder name that contains a quote or a
// backslash still gives valid JSON.
std::string Quoted(const std::string& text) {
  return platform::WriteJson(platform::JsonValue(text));
}

// Members and their JSON texts, one a line, as a person would write them.
using Members = std::vector<std::pair<std::string, std::string>>;
// `indent` is that of the line the object begins on. It is left off the opening brace, which
// follows a member's name there, and put before the closing one; members sit two spaces deeper.
// With an indent of two spaces, members start at column four and the brace closes at column two.
// Names are quoted here, but values must already be JSON text.
std::string ObjectText(const Members& members, const std::string& indent) {
  std::string text = "{\n";
  for (size_t i = 0; i < members.size(); ++i)
    text += indent + "  " + Quoted(members[i].first) + ": " + members[i].second +
            (i + 1 < members.size() ? ",\n" : "\n");
  return text + indent + "}";
}

// Every member of the launcher configuration, filled for the dev servers on `base`: all
// three centres name them, so that a build of any environment type finds its version server.
std::string ProjectConfig(const std::string& game, const std::string& base,
                          const std::string& releaseKey) {
  // Each NewKey call draws afresh, so the four keys differ from each other and from one project to
  // the next.
  const Members url = {{"centerURL", Quoted("client")},
                       {"loginurl", Quoted("login")},
                       {"payUrl", Quoted("pay/qvPay/platform")},
                       {"orderUrl", Quoted("order")},
                       {"speechUploadURL", Quoted("up_voice.php?")},
                       {"speechDownloadURL", Quoted("down_voice.php?")},
                       {"photoUploadURL", Quoted("upImage/upImage?")},
                       {"photoDownloadURL", Quoted("downImage/downImage?")},
                       {"photoDelURL", Quoted("delImage/delImage")},
                       {"phpKey", Quoted(NewKey())},
                       {"photoKey", Quoted(NewKey())},
                       {"reportKey", Quoted(NewKey())},
                       {"yySKey", Quoted(NewKey())}};
  // `base` must end in a slash, since paths are appended to it directly. Values without Quoted
  // become JSON numbers or booleans, and quoting them would change their type for whoever reads
  // the file.
  const Members config = {{"game_code", Quoted(game)},
                          {"center1", Quoted(base)},
                          {"center2", Quoted(base)},
                          {"center3", Quoted(base)},
                          {"cdnURL", Quoted(base + "StreamingAssets/")},
                          {"reportURL", Quoted(base + "report")},
                          {"photoURL", Quoted(base + "photo/")},
                          {"speechURL", Quoted(base + "speech/")},
                          {"itnCdnURL", Quoted(base + "StreamingAssets/")},
                          {"hotfix", "true"},
                          {"cancel", "false"},
                          {"url", ObjectText(url, "  ")},
                          {"rollbackAfterFailedStarts", "2"},
                          {"healthyMark", Quoted("handover")},
                          {"gameCodeMemoryMiB", "1024"},
                          {"patches", "false"},
                          {"packs", "false"},
                          {"http2PriorKnowledge", "false"},
                          {"downloadsInFlight", "4"},
                          {"releaseKeys", "[" + Quoted(releaseKey) + "]"}};
  return ObjectText(config, "") + "\n";
}

// The build record of a development build for the dev servers (Intranet: center3).
std::string BuildRecord(const std::string& game, bool formal) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Of the two records of a project only FormalSdk differs by design; the time is taken at each
  // call, so the stamps may be a second apart.
  const Members record = {{"ProductID", Quoted(game)},
                          {"Platform", Quoted("Android")},
                          {"VersionCode", Quoted("1.0.0")},
                          {"BuildTimeStamp", std::to_string(now)},
                          {"BuildRevision", "1"},
                          {"GameBuildType", "1"},
                          {"GameEnvType", "1"},
                          {"FormalSdk", formal ? "true" : "false"},
                          {"AgentName", Quoted("test")},
                          {"GameResVersion", Quoted("1")}};
  return ObjectText(record, "") + "\n";
}

// `text` as one word of a shell command line.
std::string ShellWord(const std::string& text) {
  // A word made only of characters the shell leaves alone is returned bare, which keeps the
  // printed commands readable. An empty text must be quoted, or it would vanish from the command
  // line.
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789._-/+@%:,=") == std::string::npos)
    return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The project is written into a folder of its own beside `dir` and renamed into place, so
// that a failure leaves nothing half-written.
struct Staging {
  fs::path dir;
  explicit Staging(const fs::path& target) {
    // For /work/shop the pattern is /work/.shop.init-XXXXXX. Sharing the parent folder keeps both
    // on one filesystem in the ordinary case, which rename needs.
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".init-XXXXXX")).string();
    // mkdtemp writes the chosen name over the six X's in place, so the string afterwards holds the
    // real path.
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("cannot create a folder beside " + target.string());
    dir = pattern;
    // mkdtemp makes it private; the project gets the mode of any new folder.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A umask of 022 gives 0755 here. The umask can be read only by setting it, hence the pair of
    // calls above.
    fs::permissions(dir, static_cast<fs::perms>(0777 & ~mask));
  }
  // An empty `dir` means the folder has been moved into place and there is nothing to remove. The
  // error code keeps remove_all from throwing while another exception is unwinding.
  ~Staging() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
}  // namespace

// CLI11 keeps references to the members of `options` and writes them during parsing, so `options`
// must outlive `app`'s parse.
void AddInitCommand(CLI::App& app, InitOptions& options) {
  CLI::App* init = app.add_subcommand(
      "init",
      "Write a new project (a small game, its build records, config.json, release keys) "
      "that publishes, serves and launches as it is");
  options.command = init;
  init->add_option("dir", options.dir,
                   "The project's folder: new or empty; its name names the game")
      ->required();
  // The default shown in the help is read from `options.port` at this moment, so it must hold its
  // default value before this call.
  init->add_option("--port", options.port,
                   "The loopback port of the project's dev servers, named in its config.json")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  init->footer(
      "Exit codes:\n"
      "  0  the project is written (the last lines say how to publish, serve and launch it)\n"
      "  2  bad options, or nothing written (the folder is not empty, or cannot be written)");
}

int RunInit(const InitOptions& options) {
  try {
    std::error_code ec;
    const fs::path target = fs::absolute(options.dir).lexically_normal();
    // A trailing slash leaves the normalized path without a filename: /work/shop/ becomes
    // /work/shop here. "." likewise resolves to the current folder's own name, while "/" still has
    // no name and is turned down below.
    const fs::path dir = target.has_filename() ? target : target.parent_path();
    const std::string game = dir.filename().string();
    if (game.empty() || game == "." || game == "..")
      throw std::runtime_error(
          "give the project a folder with a name of its own: it names the game");
    // symlink_status does not follow links, so a link counts as existing even when its target is
    // gone, and is then refused as not a folder, even if it points to one.
    if (fs::exists(fs::symlink_status(dir, ec))) {
      if (!fs::is_directory(fs::symlink_status(dir, ec)))
        throw std::runtime_error(options.dir + " exists and is not a folder");
      // is_empty gives false on an error, so a folder that cannot be read is refused with the same
      // message.
      if (!fs::is_empty(dir, ec) || ec)
        throw std::runtime_error(options.dir +
                                 " is not empty: init writes a project only into a new or empty "
                                 "folder, so that nothing of yours is mixed with it or replaced");
    }
    // mkdtemp creates only the last folder of its path, so the parents must exist before Staging
    // is made.
    fs::create_directories(dir.parent_path());
    Staging staging(dir);
    const fs::path& root = staging.dir;
    for (const EmbeddedFile& file : SampleGameFiles()) {
      const fs::path path = root / "game" / file.path;
      platform::CreateFolders(path.parent_path().string());
      platform::WriteFileAtomically(path.string(), std::string(file.bytes));
    }
    // The paths in `keys` point into the staging folder and go stale with the rename; only the id
    // and the public body are used later.
    const WrittenKeyPair keys = WriteKeyPair((root / "keys").string());
    const std::string base = "http://127.0.0.1:" + std::to_string(options.port) + "/";
    // Made once, outside the loop, because a second call would draw other random keys and the
    // formal and plain builds would then disagree.
    const std::string config = ProjectConfig(game, base, keys.publicBody);
    for (bool formal : {true, false}) {
      const fs::path resources = root / "resources" / (formal ? "formal" : "plain");
      platform::CreateFolders(resources.string());
      platform::WriteFileAtomically((resources / "GameVersion.json").string(),
                                    BuildRecord(game, formal));
      platform::WriteFileAtomically((resources / "config.json").string(), config);
    }
    // An empty folder given by the user is replaced by the written one in one step.
    fs::rename(root, dir, ec);
    // The rename also fails if something was put into the target after the emptiness check, so
    // such files are not replaced.
    if (ec)
      throw std::runtime_error("cannot move the project into " + options.dir + ": " + ec.message());
    // Tells the destructor that the folder is no longer its to delete. `root` refers to this same
    // path and is empty from here on.
    staging.dir.clear();

    const std::string port = std::to_string(options.port);
    // The commands use paths relative to the project because they follow the cd; the folder and
    // game names go through ShellWord so that a name with spaces can be pasted.
    std::printf(
        "hotlaunch init: wrote the project %s\n"
        "  game/              the game \"%s\": code modules (hotfix/), metadata images (aot/),\n"
        "                     object templates (base/), files published as they are (content/)\n"
        "  resources/formal/  the built-in resources of a formal build: GameVersion.json and\n"
        "                     config.json (every member filled in; the dev servers on port %s)\n"
        "  resources/plain/   the same for a plain build, which sends no step reports\n"
        "  keys/              the key pair that signs every release (key %s)\n"
        "publish, serve and launch it, after cd %s:\n"
        "  hotlaunch publish --game game --out content --app-package package "
        "--sign-key keys/release-private.pem --product %s\n"
        "  hotlaunch serve --config resources/formal/config.json --content content --port %s "
        "--quiet &\n"
        "  hotlaunch run --data data --package package --resources resources/formal\n",
        options.dir.c_str(), game.c_str(), port.c_str(), keys.id.c_str(),
        ShellWord(options.dir).c_str(), ShellWord(game).c_str(), port.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hotlaunch init: nothing written: %s\n", e.what());
    return kBadOptionsExit;
  }
}

}  // namespace hotlaunch::tools
