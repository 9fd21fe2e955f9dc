// The patch index and the streaming patch handler.
#include "hotlaunch/update/patches.h"

#include "hotlaunch/base/whole_number.h"
#include "hotlaunch/update/qv_download_handler.h"

namespace hotlaunch::update {

namespace {
// The fields of a line "{'a','b',…}", up to six: a line is read by its first five, and one
// of millions of empty fields must not become millions of views.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  // The minimum of four keeps the opening and closing quote apart: "{'}" would otherwise pass both
  // tests with a single quote, and the length taken below would wrap around.
  if (line.size() < 4 || line.front() != '{' || line.substr(line.size() - 2) != "'}" ||
      line[1] != '\'')
    return fields;
  std::string_view inner = line.substr(2, line.size() - 4);
  // The separator is three characters long: in "x','y" it is found at 1, the next field starts at
  // 4, and the fields are x and y. A line without a separator gives one field.
  for (size_t start = 0; fields.size() < 6;) {
    size_t sep = inner.find("','", start);
    fields.push_back(inner.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 3;
  }
  return fields;
}
}  // namespace

PatchIndex PatchIndex::Parse(std::string_view text) {
  PatchIndex index;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a line feed empties the text, which ends the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f = Fields(line);
    if (f.size() < 5) continue;
    std::optional<int32_t> size = base::ParseWholeNumber(f[3]);
    if (!size || *size <= 0) continue;
    // Looked up only once the line has proved readable, so a bad line never leaves an empty list
    // behind.
    std::vector<PatchInfo>& patches = index.byPath_[std::string(f[0])];
    if (patches.size() >= static_cast<size_t>(kMaxPerPath)) continue;
    patches.push_back(PatchInfo{std::string(f[0]), std::string(f[1]), std::string(f[2]), *size,
                                std::string(f[4])});
    ++index.count_;
  }
  return index;
}

// Writes the fields in the order Parse reads them, line feed included, so that lines can be strung
// together as they are.
std::string PatchIndex::Line(const PatchInfo& p) {
  return "{'" + p.path + "','" + p.oldMd5 + "','" + p.newMd5 + "','" + std::to_string(p.size) +
         "','" + p.md5 + "'}\n";
}

// The pointer leads into the index and lives no longer than it. If several lines match, the
// earliest in the text wins.
const PatchInfo* PatchIndex::Find(std::string_view path, std::string_view oldMd5,
                                  std::string_view newMd5) const {
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return nullptr;
  for (const PatchInfo& p : it->second)
    if (SameDigest(p.oldMd5, oldMd5) && SameDigest(p.newMd5, newMd5)) return &p;
  return nullptr;
}

// Sorted by path, and by line order within a path, which need not be the order of the text parsed.
std::vector<PatchInfo> PatchIndex::Entries() const {
  std::vector<PatchInfo> all;
  for (const auto& [path, patches] : byPath_) all.insert(all.end(), patches.begin(), patches.end());
  return all;
}

// The old MD5 in the name lets patches from several earlier versions lie beside one file.
std::string PatchFileName(std::string_view path, std::string_view oldMd5) {
  return std::string(path) + ".patch." + std::string(oldMd5);
}

// The patch is kept by reference as well, so it too must outlive the handler.
PatchDownloadHandler::PatchDownloadHandler(const PatchInfo& patch, std::string_view reference,
                                           platform::WriteMapping& output)
    : patch_(patch),
      output_(output),
      applier_(platform::NewPatchApplier(reference, output.data(), output.size())) {}

void PatchDownloadHandler::Fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
}

// Only notes the mismatch; ReceiveData then refuses the first piece.
void PatchDownloadHandler::ReceiveContentLength(uint64_t length) {
  if (length != static_cast<uint64_t>(patch_.size))
    Fail("the server announces " + std::to_string(length) + " bytes, the index " +
         std::to_string(patch_.size));
}

bool PatchDownloadHandler::ReceiveData(const uint8_t* data, size_t length) {
  if (!failure_.empty() || completed_) return false;
  received_ += static_cast<int64_t>(length);
  if (received_ > patch_.size) {
    Fail("the patch runs past the " + std::to_string(patch_.size) + " bytes its index gives");
    return false;
  }
  // The patch's MD5 is known only at its end, so the applier works on unchecked bytes, and the
  // output counts for nothing until Failure() returns empty.
  patchMd5_.Update(data, length);
  try {
    applier_->Feed(std::string_view(reinterpret_cast<const char*>(data), length));
  } catch (const platform::PatchError& e) {
    Fail(e.what());
    return false;
  }
  const size_t produced = applier_->Produced();
  // Hashes just what this piece added: with 4096 bytes hashed and 10000 produced, 5904 bytes from
  // offset 4096. A piece may also complete no output at all.
  if (produced > hashed_) {
    outputMd5_.Update(output_.data() + hashed_, produced - hashed_);
    hashed_ = produced;
  }
  return true;
}

void PatchDownloadHandler::CompleteContent() {
  completed_ = true;
}

std::string PatchDownloadHandler::Failure() {
  // Judge() finishes the digests, so it runs once and its answer is kept. Asking before the
  // request has ended would fix a failure for good.
  if (!verdict_) verdict_ = Judge();
  return *verdict_;
}

// Goes from the cause to its effects: a short patch would fail its MD5 as well, but is reported by
// its length.
std::string PatchDownloadHandler::Judge() {
  if (!failure_.empty()) return failure_;
  if (!completed_) return "the patch did not arrive whole";
  if (received_ != patch_.size)
    return "the patch has " + std::to_string(received_) + " bytes, its index " +
           std::to_string(patch_.size);
  if (const std::string got = patchMd5_.FinishHex(); !SameDigest(got, patch_.md5))
    return "the patch's MD5 is " + got + ", its index says " + patch_.md5;
  if (!applier_->Complete()) return "the patch ends before its last frame";
  // The length comes before the digest, because outputMd5_ covers only the bytes produced and not
  // the rest of the mapping.
  if (applier_->Produced() != output_.size())
    return "the patch makes " + std::to_string(applier_->Produced()) + " bytes, the manifest " +
           std::to_string(output_.size());
  if (const std::string got = outputMd5_.FinishHex(); !SameDigest(got, patch_.newMd5))
    return "the patched file's MD5 is " + got + ", the manifest's " + patch_.newMd5;
  return {};
}

}  // namespace hotlaunch::update
