#include "hotlaunch/update/bundles.h"

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/off_main_thread.h"
#include "hotlaunch/update/expected.h"
#include "hotlaunch/update/state_files.h"

namespace hotlaunch::update {

namespace {
// Bundles below this size are read and prepared right away: a thread and the frame it
// costs pay off only for large ones.
constexpr int64_t kOffThreadBundleBytes = 1 << 20;
constexpr size_t kOffThreadStatementBytes = 1u << 20;

// The first line of a version file, as the version check reads it.
std::string FirstLineOf(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}
}  // namespace

BundleSource BundleRoots::SourceOf(const std::string& asset) const {
  const std::string stored = storage + asset;
  const std::string address = files.FileExists(stored) ? stored : package + "/" + asset;
  if (address.find("://") != std::string::npos) return {address, std::nullopt};
  // Escaped, so that a "#" or "%" in the storage path stays part of the path.
  return {platform::FileUrl(address), address};
}

// `why` outlives the task: its caller awaits it at once. A statement of 1 MiB or more (about
// 8,000 files; 0.3 s for 100,000) is checked while the loading screen goes on.
platform::Task<std::optional<ReleaseStatement>> BundleGathering::RecordedStatement(
    std::string& why) const {
  StateFiles storage(roots_.files, roots_.storage);
  std::optional<std::string> version;
  std::optional<std::string> file;
  try {
    version = storage.Read(StateNames::kLocalVersion);
    if (version) file = storage.Read(ReleaseStatement::kLocalName);
  } catch (const std::exception& e) {
    why = std::string("the recorded release statement: ") + e.what();
    co_return std::nullopt;
  }
  if (!version) {
    why = "no version is recorded in storage";
    co_return std::nullopt;
  }
  if (!file) {
    why = "no release statement is recorded in storage (the content was not signed)";
    co_return std::nullopt;
  }
  std::optional<ReleaseStatement> statement;
  auto verify = [&] {
    try {
      statement = ReleaseStatement::Verify(*file, keys_);
    } catch (const std::exception& e) {
      why = std::string("the recorded release statement: ") + e.what();
    }
  };
  if (file->size() >= kOffThreadStatementBytes)
    co_await platform::RunOffMainThread(verify);
  else
    verify();
  if (!statement) co_return std::nullopt;
  const std::string line = FirstLineOf(*version);
  if (statement->version != line) {
    why = "the recorded release statement is for version \"" + statement->version +
          "\", storage holds version \"" + line + "\"";
    co_return std::nullopt;
  }
  co_return statement;
}

bool BundleGathering::MayRun(const std::string& name, const std::string& bytes, bool fromStorage,
                             const std::optional<ReleaseStatement>& recorded,
                             const std::string& why) const {
  const SignedFile* expected = recorded ? recorded->Find(name) : nullptr;
  std::string refusal;
  if (expected) {
    refusal = MismatchOf(*expected, platform::Sha256Hex(bytes), static_cast<int64_t>(bytes.size()));
  } else if (fromStorage) {
    refusal = recorded ? "it is not in the release statement of the recorded version" : why;
  }
  // A packaged bundle that the recorded release does not list came with the app.
  if (refusal.empty()) return true;
  platform::LogError(std::string(kRefusal) + name +
                     (fromStorage ? " in storage" : " in the app package") +
                     " is not run: " + refusal);
  return false;
}

platform::Task<void> BundleGathering::Gather(std::map<std::string, std::string>& into,
                                             std::vector<std::string>& refused) {
  refused.clear();
  // With signing on, what runs must be what the recorded release signed.
  const bool checked = keys_.Enabled();
  std::string noStatement;
  std::optional<ReleaseStatement> recorded;
  if (checked) recorded = co_await RecordedStatement(noStatement);
  platform::FileSystem& files = roots_.files;
  for (const char* word : {"aot", "hotfix", "xhotfix/base"}) {
    const std::string name = std::string(word) + ".unity3d";
    const bool fromStorage = files.FileExists(roots_.storage + name);
    const BundleSource source = roots_.SourceOf(name);
    platform::LogInfo("dll ab load:" + source.address);
    // Read with one allocation of its size and moved into place, never copied; a large one
    // is read and prepared (decrypted) while the loading screen goes on. With signing on,
    // the stored bytes are checked first and prepared after.
    std::optional<std::string> bytes;
    BundlePreparer::Form prepared;
    std::string error;
    bool large = false;
    auto prepare = [&] {
      if (preparer_) prepared = preparer_->Prepare(name, *bytes);
    };
    if (source.localPath) {
      large = files.FileLength(*source.localPath) >= kOffThreadBundleBytes;
      auto read = [&, path = *source.localPath] {
        try {
          bytes = files.ReadFile(path);
          if (!bytes) error = "Couldn't open file " + path;  // as a file:// request says it
          if (bytes && !checked) prepare();
        } catch (const std::exception& e) {
          bytes.reset();
          error = e.what();
        }
      };
      if (large)
        co_await platform::RunOffMainThread(read);
      else
        read();
    } else {
      platform::HttpRequest request(source.address, platform::HttpRequest::Origin::LocalRead);
      co_await request.Send();
      if (request.result() == platform::HttpResult::Success) {
        bytes = request.TakeText();
        if (!checked) prepare();
      } else {
        error = request.error();
      }
    }
    std::optional<BundlePreparer::Form> form;
    if (!bytes) {
      platform::LogInfo(error);
    } else if (!checked || MayRun(name, *bytes, fromStorage, recorded, noStatement)) {
      if (checked) {
        if (large)
          co_await platform::RunOffMainThread(prepare);
        else
          prepare();
      }
      into[name] = std::move(*bytes);
      form = prepared;
    } else {
      refused.push_back(name);
    }
    if (preparer_) preparer_->Gathered(name, form);
  }
}

}  // namespace hotlaunch::update
