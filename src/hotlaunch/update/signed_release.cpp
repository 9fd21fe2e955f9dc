// The update pass's checks of signed releases: the statement before the manifest, the
// manifest against it, and what each file must be (the bundles are checked as they are
// gathered: bundles.cpp).
#include <algorithm>

#include "hotlaunch/platform/clock.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/off_main_thread.h"
#include "hotlaunch/update/qv_download_handler.h"
#include "hotlaunch/update/update_pass.h"

namespace hotlaunch::update {

using platform::LogError;
using platform::LogInfo;

namespace {
// 100-nanosecond ticks from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochTicks = 621355968000000000;

int64_t UtcNow() {
  return (platform::UtcTicksSince0001() - kUnixEpochTicks) / 10000000;
}

void Refuse(const std::string& what) {
  LogError(UpdatePass::kRefusal + what);
}

// Takes `statement` for `version` when it is new enough and not expired; records its serial.
bool Acceptable(const ReleaseStatement& statement, const std::string& version) {
  try {
    statement.CheckAcceptable(version, HighestAcceptedSerial(), UtcNow(),
                              BuildIdentity::OfThisBuild());
  } catch (const StatementError& e) {
    Refuse(std::string(ReleaseStatement::kServerName) + ": " + e.what());
    return false;
  }
  try {
    RecordAcceptedSerial(statement.serial);
  } catch (const std::exception& e) {
    // The release is genuine; only the memory of it is lost, and with it the refusal of
    // older ones until a later release is recorded.
    LogError("the accepted release serial could not be stored: " + std::string(e.what()));
  }
  LogInfo("release statement of version " + version + " accepted: serial " +
          std::to_string(statement.serial) + ", published " + UtcTimeText(statement.published) +
          (statement.expires ? ", expires " + UtcTimeText(*statement.expires) : ""));
  return true;
}

// The statement fetched whole into memory, or the reason it could not be had.
struct Fetched {
  std::optional<std::string> body;
  std::string why;
};

platform::Task<Fetched> FetchStatementFile(std::string address) {
  platform::HttpRequest request(std::move(address));
  request.SetMaxBodyBytes(ReleaseStatement::kMaxBytes);
  request.SetDeadlineMs(platform::Engine::Current().GetHttp().GetSettings().manifestDeadlineMs);
  co_await request.Send();
  Fetched fetched;
  if (request.result() == platform::HttpResult::Success) {
    fetched.body = request.TakeText();
  } else if (request.responseCode() == 404) {
    fetched.why =
        "the content host serves none (HTTP 404): the content is not signed, and this "
        "build takes only signed releases";
  } else if (request.BodyTooLarge()) {
    fetched.why = "larger than " + std::to_string(ReleaseStatement::kMaxBytes) + " bytes";
  } else {
    fetched.why = "not fetched: " + request.error();
  }
  co_return fetched;
}

// A statement this large is read and its signatures checked while frames go on.
constexpr size_t kOffThreadStatementBytes = 1u << 20;

// Awaited at once by its callers, so the references outlive it.
platform::Task<std::optional<ReleaseStatement>> VerifyFetched(const Fetched& fetched,
                                                              const ReleaseKeys& keys,
                                                              const std::string& version) {
  if (!fetched.body) {
    Refuse(std::string(ReleaseStatement::kServerName) + ": " + fetched.why +
           "; nothing is updated");
    co_return std::nullopt;
  }
  std::optional<ReleaseStatement> statement;
  std::string refusal;
  auto verify = [&] {
    try {
      statement = ReleaseStatement::Verify(*fetched.body, keys);
    } catch (const StatementError& e) {
      refusal = e.what();
    }
  };
  if (fetched.body->size() >= kOffThreadStatementBytes)
    co_await platform::RunOffMainThread(verify);
  else
    verify();
  if (!statement) {
    Refuse(std::string(ReleaseStatement::kServerName) + ": " + refusal);
    co_return std::nullopt;
  }
  if (!Acceptable(*statement, version)) co_return std::nullopt;
  co_return statement;
}
}  // namespace

void UpdatePass::SetReleaseKeys(const std::vector<std::string>& keyTexts) {
  releaseKeys_ = ReleaseKeys(keyTexts);
  if (!releaseKeys_.Enabled()) return;
  std::string ids;
  for (const platform::Ed25519PublicKey& key : releaseKeys_.keys())
    ids += (ids.empty() ? "" : ", ") + key.Id();
  LogInfo("signed releases only; trusted keys: " +
          (ids.empty() ? std::string("none usable") : ids));
}

platform::Task<bool> UpdatePass::AcceptStatement(const PackWairDownList& pack) {
  statement_.reset();
  if (!releaseKeys_.Enabled()) co_return true;
  // The query keeps caches from answering with the statement of another version.
  const std::string address = *UpdateServer + std::string(ReleaseStatement::kServerName) +
                              "?v=" + platform::EscapeDataString(pack.md5);
  Fetched fetched = co_await FetchStatementFile(address);
  statement_ = co_await VerifyFetched(fetched, releaseKeys_, pack.md5);
  if (!statement_) co_return false;
  try {
    // Kept beside the fetched manifest; the commit makes it the recorded version's.
    Storage().Write(ReleaseStatement::kServerName, *fetched.body);
  } catch (const std::exception& e) {
    LogError(e.what());
    statement_.reset();
    co_return false;
  }
  co_return true;
}

bool UpdatePass::ManifestMatchesStatement(std::string_view manifest) const {
  if (!statement_) return true;
  const std::string why = MismatchOf(statement_->manifest, platform::Sha256Hex(manifest),
                                     static_cast<int64_t>(manifest.size()));
  if (why.empty()) return true;
  Refuse(std::string(kServerListName) + " is not the signed manifest: " + why);
  return false;
}

std::optional<SignedFile> UpdatePass::SignedEntry(std::string_view namePath) const {
  if (!statement_) return std::nullopt;
  if (const SignedFile* file = statement_->Find(namePath)) return *file;
  return SignedFile{};  // listed nowhere: nothing can match it
}

bool UpdatePass::MatchesStatement(const std::string& namePath, const std::string& filePath) {
  if (!releaseKeys_.Enabled()) return true;
  const SignedFile* expected = statement_ ? statement_->Find(namePath) : nullptr;
  if (!expected) {
    Refuse(namePath + " is not in the release statement");
    return false;
  }
  platform::Sha256 sha;
  int64_t size = 0;
  try {
    if (!platform::Engine::Current().GetFileSystem().ReadPieces(
            filePath, QVDownloadHandler::kResumePieceSize, [&](std::string_view piece) {
              sha.Update(piece.data(), piece.size());
              size += static_cast<int64_t>(piece.size());
            })) {
      Refuse(namePath + ": " + filePath + " does not exist");
      return false;
    }
  } catch (const std::exception& e) {
    Refuse(namePath + ": " + e.what());
    return false;
  }
  const std::string why = MismatchOf(*expected, sha.FinishHex(), size);
  if (why.empty()) return true;
  Refuse(namePath + ": " + why);
  return false;
}

platform::Task<std::optional<ReleaseStatement>> UpdatePass::FetchWebStatement(
    const std::string& downloadServer, const std::string& version) {
  if (!releaseKeys_.Enabled()) co_return std::nullopt;
  Fetched fetched =
      co_await FetchStatementFile(downloadServer + std::string(ReleaseStatement::kServerName) +
                                  "?" + std::to_string(platform::UtcTicksSince0001()));
  co_return co_await VerifyFetched(fetched, releaseKeys_, version);
}

}  // namespace hotlaunch::update
