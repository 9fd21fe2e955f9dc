#pragma once
// Patches instead of whole files: publish can write, beside a changed file, a patch from
// an earlier version of it ("<path>.patch.<old md5>") and list it in the patch index
// "dllpatches.txt". A launcher that holds the old version fetches the patch, rebuilds the
// new file from it with the old one as the reference, and keeps it only when its MD5 is
// the manifest's; on any failure the whole file is fetched as before.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/file_system.h"
#include "hotlaunch/platform/http.h"
#include "hotlaunch/platform/patch.h"
#include "hotlaunch/update/res_info.h"

namespace hotlaunch::update {

// One patch the content server offers for `path`: from the bytes whose MD5 is `oldMd5` to
// those whose MD5 is `newMd5`; the patch itself has `size` bytes and the MD5 `md5`.
struct PatchInfo {
  std::string path;
  std::string oldMd5;
  std::string newMd5;
  int64_t size = 0;
  std::string md5;
};

class PatchIndex {
 public:
  static constexpr std::string_view kName = "dllpatches.txt";
  // Room for several lines per file of the largest manifest.
  static constexpr size_t kMaxBytes = 64u << 20;
  // publish writes one patch per kept release (at most this many) for a file; more lines
  // for one path are skipped, so an index of one path repeated cannot grow one list without
  // bound.
  static constexpr int kMaxPerPath = 100;

  // Lines "{'path','old md5','new md5','patch size','patch md5'}"; unreadable lines, and
  // lines past kMaxPerPath for one path, are skipped.
  static PatchIndex Parse(std::string_view text);
  // The line written for `patch`.
  static std::string Line(const PatchInfo& patch);
  // The patch from `oldMd5` to `newMd5` for `path`, if the index lists one.
  const PatchInfo* Find(std::string_view path, std::string_view oldMd5,
                        std::string_view newMd5) const;
  size_t size() const { return count_; }
  std::vector<PatchInfo> Entries() const;

 private:
  std::map<std::string, std::vector<PatchInfo>, std::less<>> byPath_;
  size_t count_ = 0;
};

// The patch's name in the content tree.
std::string PatchFileName(std::string_view path, std::string_view oldMd5);

// Streams a patch into the rebuilt file: the old file mapped as the reference, the new one
// mapped as the output, so neither is read or held whole. The patch's own size and MD5 are
// checked as it streams, the result's MD5 at the end.
class PatchDownloadHandler : public platform::DownloadHandler {
 public:
  // `reference` and `output` must outlive the handler; `output` is as long as the new file.
  PatchDownloadHandler(const PatchInfo& patch, std::string_view reference,
                       platform::WriteMapping& output);

  void ReceiveContentLength(uint64_t length) override;
  bool ReceiveData(const uint8_t* data, size_t length) override;
  void CompleteContent() override;

  // After the request: empty when the output is the new file, else why not.
  std::string Failure();
  int64_t received() const { return received_; }

 private:
  void Fail(std::string why);
  std::string Judge();

  const PatchInfo& patch_;
  platform::WriteMapping& output_;
  std::unique_ptr<platform::PatchApplier> applier_;
  platform::Md5 patchMd5_;
  platform::BackgroundMd5 outputMd5_;
  size_t hashed_ = 0;  // output bytes handed to outputMd5_
  int64_t received_ = 0;
  bool completed_ = false;
  std::string failure_;
  std::optional<std::string> verdict_;
};

}  // namespace hotlaunch::update
