/*
 * Joins small files into packs held in memory, and writes each pack and then the index that gives
 * every file's pack and offset. Both public functions first read the old index for the pack names
 * it lists, since that list alone decides which old packs are deleted.
 */
#include "tools/hotlaunch/packs.h"

#include <set>
#include <stdexcept>

#include "hotlaunch/ports/portable/files.h"
#include "hotlaunch/update/pack_index.h"

namespace hotlaunch::tools {

namespace {
using update::PackIndex;

// The packs an index in the tree names, whatever release it belongs to.
std::set<std::string> PacksNamedBy(const std::string& out) {
  std::set<std::string> names;
  const std::string text = platform::ReadFile(out + std::string(PackIndex::kName)).value_or("");
  // The header names the release: read it to parse the lines of any release.
  const size_t end = text.find('\n');
  const std::string header = text.substr(0, end);
  const size_t quote = header.rfind("','");
  // Guards the subtraction below, which drops the three separator characters and two closing ones:
  // a header 37 longer than `quote` yields 32 characters. A missing or empty index also ends here,
  // with no names.
  if (quote == std::string::npos || header.size() < quote + 5) return names;
  const std::string md5 = header.substr(quote + 3, header.size() - quote - 5);
  for (const update::PackedFile& f : PackIndex::Parse(text, md5).Entries()) names.insert(f.pack);
  return names;
}
}  // namespace

PackSummary WritePacks(const std::string& out, const std::vector<PackSource>& files,
                       const std::string& manifestMd5, int64_t packBytes) {
  const std::set<std::string> before = PacksNamedBy(out);
  PackSummary summary;
  std::string index = PackIndex::Header(manifestMd5);
  std::string pack;
  std::string packName;
  std::set<std::string> written;
  auto close = [&] {
    if (pack.empty()) return;
    platform::CreateFolders(platform::FolderOf(out + packName));
    platform::WriteFileAtomically(out + packName, pack);
    written.insert(packName);
    summary.bytes += static_cast<int64_t>(pack.size());
    ++summary.packs;
    pack.clear();
  };
  for (const PackSource& f : files) {
    if (f.size <= 0 || f.size > PackIndex::kMaxPackedFileBytes) continue;
    // With the default limit of 4194304, a pack of 4000000 bytes closes before a file of 300000. A
    // file above the limit gets a pack to itself.
    if (!pack.empty() && static_cast<int64_t>(pack.size()) + f.size > packBytes) close();
    if (pack.empty()) packName = update::PackFileName(manifestMd5, summary.packs);
    const std::optional<std::string> bytes = platform::ReadFile(f.file);
    if (!bytes || static_cast<int64_t>(bytes->size()) != f.size)
      throw std::runtime_error("packs: cannot read " + f.file);
    // The offset is the pack's length before this file's bytes join it, so the line must come
    // before the append.
    index += PackIndex::Line({f.path, f.md5, f.size, packName, static_cast<int64_t>(pack.size())});
    pack += *bytes;
    ++summary.files;
  }
  close();
  // The packs before the index that names them; the old ones only once nothing names them.
  platform::WriteFileAtomically(out + std::string(PackIndex::kName), index);
  for (const std::string& old : before)
    if (!written.count(old)) platform::DeleteFile(out + old);
  return summary;
}

void RemovePacks(const std::string& out) {
  // Must be read before the index is deleted, or the names are lost.
  const std::set<std::string> before = PacksNamedBy(out);
  platform::DeleteFile(out + std::string(PackIndex::kName));
  for (const std::string& old : before) platform::DeleteFile(out + old);
}

}  // namespace hotlaunch::tools
