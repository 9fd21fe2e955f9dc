/*
 * Binds the publish subcommand's flags straight to fields of a caller-owned options struct, then
 * runs the publish and reports how it went. AddPublishCommand comes before the command line is
 * parsed and RunPublish after it, on the same struct, which has to outlive the parse because CLI11
 * writes into its fields. Publish does the work and signals failure by throwing. RunPublish turns
 * its summary, or the exception's text, into output and an exit code. Results go to stdout and
 * progress and errors to stderr, so with --json stdout carries a single JSON line.
 */
#include "tools/hotlaunch/publish_command.h"

#include <algorithm>
#include <cstdio>

#include "hotlaunch/platform/json.h"
#include "hotlaunch/update/patches.h"

#include "tools/hotlaunch/release_tree.h"
#include "tools/hotlaunch/terminal_text.h"

namespace hotlaunch::tools {

void AddPublishCommand(CLI::App& app, PublishCommandOptions& options) {
  CLI::App* publish =
      app.add_subcommand("publish", "Publish a source tree as a content tree for the update pass");
  // The app owns the subcommand, so this pointer is usable for as long as the app lives.
  options.command = publish;
  // Neither --source nor --game is marked required, so the parser accepts a command line with
  // neither of them.
  publish
      ->add_option("--source", options.publish.sourceDir,
                   "Directory of content files published as they are")
      ->check(CLI::ExistingDirectory);
  publish
      ->add_option("--game", options.publish.gameDir,
                   "Game source tree (aot/, hotfix/, base/, content/) whose bundles are built")
      ->check(CLI::ExistingDirectory);
  publish->add_option("--app-package", options.publish.appPackageDir,
                      "Also write the packaged assets an app ships with (for run --package)");
  publish->add_option("--aes-key", options.publish.aesKey,
                      "Bundle cipher key, 16 ASCII characters (default: the build's own)");
  publish->add_option("--aes-iv", options.publish.aesIv,
                      "Bundle cipher vector, 16 ASCII characters (default: the build's own)");
  publish
      ->add_option("--out", options.publish.outDir,
                   "Content tree to write (what the content server serves under StreamingAssets/)")
      ->required();
  // The upper bound is the patch index's own limit per path, since each kept release can add one
  // more patch for the same changed file.
  publish
      ->add_option("--patches-from", options.publish.patchesFrom,
                   "Keep the last N releases' files (in patchbase/) and write patches from them "
                   "for changed files, listed in dllpatches.txt")
      ->check(CLI::Range(0, update::PatchIndex::kMaxPerPath));
  // The default shown in the help is read from the field at this moment, so a different default
  // must be set before this function runs.
  publish->add_option("--patch-level", options.publish.patchLevel, "zstd level of the patches")
      ->capture_default_str()
      ->check(CLI::Range(1, 19));
  publish->add_flag("--packs", options.publish.packs,
                    "Also write packs of the small files (in packs/), listed in dllpacks.txt, for "
                    "first installs");
  // The target is a vector, so repeated flags accumulate, and the existence check applies to each
  // path.
  publish
      ->add_option("--sign-key", options.publish.signKeyFiles,
                   "Sign the release with this private key (from hotlaunch keygen); give it "
                   "more than once to sign with each key while builds move to a new one")
      ->check(CLI::ExistingFile);
  // The optional stays unset when the flag is absent, which keeps "no expiry" distinct from an
  // explicit 0.
  publish
      ->add_option("--expires-in", options.publish.expiresInDays,
                   "Days until signed launchers refuse this release (default: it does not expire)")
      ->check(CLI::Range(0.0, 36500.0));
  // An empty product means "take the previous statement's" to Publish, so an explicit empty value
  // is rejected here instead of passing as an omitted flag. A CLI11 validator returns the error
  // text, and an empty string means the value is accepted.
  publish
      ->add_option("--product", options.publish.product,
                   "With --sign-key: the game the release is for, the ProductID of its builds' "
                   "GameVersion.json (kept in the tree: needed the first time)")
      ->check(CLI::Validator(
          [](const std::string& v) { return v.empty() ? "must not be empty" : ""; }, "TEXT"));
  publish->add_option("--agent", options.publish.agent,
                      "With --sign-key: only builds of this AgentName take the release, for a "
                      "tree that serves one agent (kept in the tree)");
  // The refusal text is handed to CLI11 as the validator's result, so a bad ID fails during
  // parsing with its own reason.
  publish
      ->add_option("--release", options.publish.release,
                   "Write the release into a folder of its own, OUT/releases/ID/ (never "
                   "written again), for hotlaunch release to steer devices to")
      ->check(CLI::Validator([](const std::string& v) { return ReleaseIdRefusal(v); }, "ID"));
  publish->add_flag(
      "--unsigned", options.publish.unsignedFromNow,
      "Publish unsigned into a tree whose releases were signed: its statement is "
      "removed, and launchers built with releaseKeys refuse its releases from now on");
  publish->add_flag("--quiet", options.quiet, "No progress lines");
  publish->add_flag("--json", options.json,
                    "Print what was published (or why nothing was) as one line of JSON on "
                    "stdout, instead of the summary lines");
  publish->footer(
      "Exit codes:\n"
      "  0  published (the last line says what)\n"
      "  2  bad options, or nothing published (every reason is listed)");
}

namespace {
// The publish as one line of JSON, for scripts (format 1, members as docs/commands.md lists them).
std::string SummaryJson(const PublishSummary& s) {
  platform::JsonValue out;
  out.Add("format", 1);
  out.Add("published", true);
  out.Add("version", s.version);
  out.Add("manifestChanged", s.manifestChanged);
  platform::JsonValue files;
  files.Add("total", s.files);
  files.Add("new", s.added);
  // The summary's changed count includes new files, while the JSON keeps the two apart: 7 changed
  // with 3 added gives new 3 and changed 4. The plain text line prints the combined 7.
  files.Add("changed", s.changed - s.added);
  files.Add("removed", s.removed);
  out.Add("files", std::move(files));
  out.Add("bytes", s.bytes);
  platform::JsonValue patches;
  patches.Add("count", s.patches);
  patches.Add("bytes", s.patchBytes);
  out.Add("patches", std::move(patches));
  platform::JsonValue packs;
  packs.Add("count", s.packs);
  packs.Add("files", s.packedFiles);
  out.Add("packs", std::move(packs));
  // Stays null for an unsigned publish, so the member is present either way; a serial above 0
  // swaps in an object before members are added.
  platform::JsonValue statement(nullptr);
  if (s.serial > 0) {
    statement = platform::JsonValue();
    statement.Add("serial", s.serial);
    statement.Add("product", s.product);
    // Null stands for a release not tied to one agent. The explicit JsonValue gives both branches
    // a common type.
    statement.Add("agent", s.agent.empty() ? platform::JsonValue(nullptr) : s.agent);
    platform::JsonArray keys(s.keyIds.begin(), s.keyIds.end());
    statement.Add("keys", std::move(keys));
  }
  out.Add("statement", std::move(statement));
  out.Add("statementRemoved", s.statementRemoved);
  out.Add("release", s.release.empty() ? platform::JsonValue(nullptr) : s.release);
  return platform::WriteJson(out) + "\n";
}

// A publish that wrote nothing, with every reason, one per line of the message.
std::string RefusalJson(const std::string& reasons) {
  platform::JsonArray lines;
  // For "a\nb", the first pass takes "a" and moves start to 2; then find returns npos, min clamps
  // it to the length 3, "b" is taken, and start becomes 4, which ends the loop. A trailing newline
  // adds no empty entry, and an empty message gives an empty array.
  for (size_t start = 0; start < reasons.size();) {
    const size_t end = std::min(reasons.find('\n', start), reasons.size());
    lines.emplace_back(reasons.substr(start, end - start));
    start = end + 1;
  }
  platform::JsonValue out;
  out.Add("format", 1);
  out.Add("published", false);
  out.Add("reasons", std::move(lines));
  return platform::WriteJson(out) + "\n";
}
}  // namespace

// Returns 0 after a publish and 2 for anything thrown as a std::exception, matching the exit codes
// in the help footer.
int RunPublish(const PublishCommandOptions& options) {
  try {
    auto progress = [&](int done, int total) {
      if (!options.quiet) std::fprintf(stderr, "hotlaunch publish: %d/%d files\n", done, total);
    };
    PublishSummary s = Publish(options.publish, progress);
    if (options.json) {
      std::fputs(SummaryJson(s).c_str(), stdout);
      return 0;
    }
    // The casts match %lld, because int64_t is plain long on some platforms.
    std::printf(
        "published %d files (%lld bytes), %d changed since the previous publish; version %s%s\n",
        s.files, static_cast<long long>(s.bytes), s.changed, s.version.c_str(),
        s.manifestChanged ? " (new)" : " (unchanged)");
    // Tests the option and not the count, so a run that asked for patches but produced none still
    // reports 0.
    if (options.publish.patchesFrom > 0)
      std::printf("%d patch(es), %lld bytes\n", s.patches, static_cast<long long>(s.patchBytes));
    if (options.publish.packs) std::printf("%d pack(s) of %d files\n", s.packs, s.packedFiles);
    if (!s.release.empty())
      std::printf("release %s in %s\n", s.release.c_str(), s.releaseFolder.c_str());
    if (s.statementRemoved)
      std::printf(
          "release statement removed: the tree is unsigned from now on, and launchers built "
          "with releaseKeys refuse its releases\n");
    // A serial of 0 marks an unsigned release, which has no product or keys to print.
    if (s.serial > 0) {
      std::string ids;
      // The separator goes in front of every ID but the first, giving "k1, k2" for two keys.
      for (const std::string& id : s.keyIds) ids += (ids.empty() ? "" : ", ") + id;
      const std::string agent = s.agent.empty() ? "" : " (agent " + s.agent + ")";
      std::printf("signed release statement: serial %lld, for %s%s, key %s\n",
                  static_cast<long long>(s.serial), s.product.c_str(), agent.c_str(), ids.c_str());
    }
    return 0;
  } catch (const PublishError& e) {
    // The JSON is built from the raw message, while the copy for the terminal below goes through
    // PrintableLines. Both are written with --json, so stderr still explains the failure.
    if (options.json) std::fputs(RefusalJson(e.what()).c_str(), stdout);
    // The reasons name files, and a file's name may hold bytes a terminal acts on.
    std::fprintf(stderr, "hotlaunch publish: nothing published:\n%s\n",
                 PrintableLines(e.what()).c_str());
    return 2;
  } catch (const std::exception& e) {
    // Other failures take the same JSON shape, so a script needs to handle just one form of
    // "published": false. This handler must stay after the PublishError one, which it would
    // otherwise shadow.
    if (options.json) std::fputs(RefusalJson(e.what()).c_str(), stdout);
    std::fprintf(stderr, "hotlaunch publish: %s\n", PrintableLines(e.what()).c_str());
    return 2;
  }
}

}  // namespace hotlaunch::tools
