/*
 * Reads the aot, hotfix and base folders of a game tree, checks each file, and packs each folder
 * into one bundle held in memory. All checks append to one error text instead of stopping, so a
 * single run reports what is wrong across the whole tree. Only when that text is still empty are
 * the bundles written and the first two encrypted; otherwise it is thrown as a PublishError.
 */
#include "tools/hotlaunch/game_bundles.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "hotlaunch/platform/bundle.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/instantiate.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/metadata_image.h"
#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/ports/portable/lua_runtime.h"

namespace hotlaunch::tools {

namespace fs = std::filesystem;

namespace {
// The bytes are moved into the bundle entry once a file has been checked, so anything that needs
// them has to run before that.
struct Source {
  std::string file;   // name inside its folder
  std::string shown;  // its path as messages name it: the game tree's path, then the file's
  std::string bytes;
};

// The regular files directly inside `dir` that end in `extension`, in file-name order.
std::vector<Source> FilesOf(const fs::path& dir, const std::string& extension,
                            std::string& errors) {
  std::vector<Source> files;
  std::error_code ec;
  // A missing folder gives an error and an empty list, so the caller goes on to check the other
  // folders.
  if (!fs::is_directory(dir, ec)) {
    errors += dir.string() + ": missing (a game tree has aot/, hotfix/ and base/)\n";
    return files;
  }
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // Subfolders are reported and not skipped silently, since their files would otherwise be
    // absent from the bundle unnoticed.
    if (entry.is_directory()) {
      errors += (dir / name).string() + ": folders inside it are not read\n";
      continue;
    }
    // Only the last extension counts and case matters: "a.b.lua" passes as Lua, "Main.LUA" does
    // not.
    if (entry.path().extension() != extension) {
      errors += (dir / name).string() + ": not a " + extension + " file\n";
      continue;
    }
    std::optional<std::string> bytes = platform::ReadFile(entry.path().string());
    if (!bytes) {
      errors += (dir / name).string() + ": cannot be read\n";
      continue;
    }
    files.push_back({name, (dir / name).string(), std::move(*bytes)});
  }
  // Set when the folder could not be opened, in which case the loop above had nothing to walk.
  if (ec) errors += dir.string() + ": " + ec.message() + "\n";
  // Directory iteration has no defined order; sorting makes the same tree give the same entry
  // order on any machine. Bytes are compared, so "Main.lua" comes before "a.lua".
  std::sort(files.begin(), files.end(),
            [](const Source& a, const Source& b) { return a.file < b.file; });
  return files;
}

// Drops the last extension only: "Main.lua" gives "Main", "a.b.lua" gives "a.b".
std::string Stem(const std::string& file) {
  return fs::path(file).stem().string();
}

// A module that does not compile fails every device's game start (and, after two, makes it
// roll back): the module, the line and Lua's own message, which reads "NAME:LINE: what".
std::string CompileRefusal(const std::string& module, const std::string& message) {
  std::string_view rest = message;
  std::string line;
  if (rest.rfind(module + ":", 0) == 0) {
    rest.remove_prefix(module.size() + 1);
    const size_t digits = rest.find_first_not_of("0123456789");
    // Needs at least one digit followed by ": ". Anything else restores the whole message, so no
    // part of Lua's text is lost.
    if (digits > 0 && digits != std::string_view::npos && rest.substr(digits, 2) == ": ") {
      line = ", line " + std::string(rest.substr(0, digits));
      rest.remove_prefix(digits + 2);
    } else {
      rest = message;
    }
  }
  return "module " + module + " does not compile" + line + ": " + std::string(rest);
}
}  // namespace

std::map<std::string, std::string> BuildGameBundles(const std::string& gameDir,
                                                    const std::string& aesKey,
                                                    const std::string& aesIv, bool compileModules) {
  std::string errors;
  // Recorded and not thrown at once, so the files are still checked in the same run.
  if (aesKey.size() != 16 || aesIv.size() != 16)
    errors += "the cipher key and vector must be 16 ASCII characters each\n";
  const fs::path root(gameDir);

  std::vector<platform::BundleEntry> aot, hotfix, base;
  for (Source& s : FilesOf(root / "aot", ".meta", errors)) {
    std::string why;
    if (!platform::ParseMetadataImage(s.bytes, &why)) errors += s.shown + ": " + why + "\n";
    // Added even when the check failed; the throw before the bundles are written keeps such an
    // entry from being packed.
    aot.push_back({platform::BundleEntryKind::TextAsset, Stem(s.file), std::move(s.bytes)});
  }
  platform::LuaRuntime lua;
  for (Source& s : FilesOf(root / "hotfix", ".lua", errors)) {
    // The launcher loads source text only; a precompiled chunk would be refused there.
    if (s.bytes.rfind("\x1bLua", 0) == 0)
      errors += s.shown + ": a precompiled chunk\n";
    else if (std::string why = compileModules ? lua.CompileError(Stem(s.file), s.bytes) : "";
             !why.empty())
      errors += s.shown + ": " + CompileRefusal(Stem(s.file), why) + "\n";
    // An empty file is a valid Lua chunk and compiles, so it needs a check of its own.
    if (s.bytes.empty()) errors += s.shown + ": empty\n";
    hotfix.push_back({platform::BundleEntryKind::TextAsset, Stem(s.file), std::move(s.bytes)});
  }
  bool hasGame = false;
  for (Source& s : FilesOf(root / "base", ".prefab", errors)) {
    // As the game start reads it: JSON, an object, and the shape the instance is made of.
    try {
      // Parsed for checking only; the bundle gets the file's own bytes, not JSON written anew.
      platform::ObjectTemplate objectTemplate{s.file, platform::ParseJson(s.bytes)};
      if (!objectTemplate.root.IsObject())
        errors += s.shown + ": not a JSON object\n";
      else
        platform::CheckTemplate(objectTemplate);
    } catch (const platform::JsonError& e) {
      errors += s.shown + ": not JSON: " + e.what() + "\n";
    } catch (const platform::TemplateError& e) {
      std::string_view why = e.what();  // the template's name goes: the path says it
      // The message would otherwise name the file twice, once by its path and once as the
      // template.
      const std::string named = "object template \"" + s.file + "\": ";
      if (why.rfind(named, 0) == 0) why.remove_prefix(named.size());
      errors += s.shown + ": " + std::string(why) + "\n";
    }
    // Set even when the file's content was refused, so a faulty Game.prefab is not also reported
    // as missing.
    hasGame = hasGame || s.file == "Game.prefab";
    // Templates keep their full file name, "Game.prefab", while text assets are stored under the
    // stem.
    base.push_back({platform::BundleEntryKind::ObjectTemplate, s.file, std::move(s.bytes)});
  }
  // Asked only when the folder exists, as FilesOf has already reported a missing one. The same
  // holds for hotfix below; an aot folder without files is accepted.
  if (!hasGame && fs::is_directory(root / "base"))
    errors += (root / "base" / "Game.prefab").string() + ": missing (the game root)\n";
  if (hotfix.empty() && fs::is_directory(root / "hotfix"))
    errors += (root / "hotfix").string() + ": holds no code module\n";
  // Each message ends in a newline; the last one is cut off.
  if (!errors.empty()) throw PublishError(errors.substr(0, errors.size() - 1));

  std::map<std::string, std::string> bundles;
  bundles["aot.unity3d"] = platform::AesCbcEncrypt(aesKey, aesIv, platform::WriteBundle(aot));
  bundles["hotfix.unity3d"] = platform::AesCbcEncrypt(aesKey, aesIv, platform::WriteBundle(hotfix));
  bundles["xhotfix/base.unity3d"] = platform::WriteBundle(base);
  return bundles;
}

}  // namespace hotlaunch::tools
