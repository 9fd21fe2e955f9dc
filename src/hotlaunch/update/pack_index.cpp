// The pack index.
#include "hotlaunch/update/pack_index.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include "hotlaunch/base/whole_number.h"
#include "hotlaunch/update/qv_download_handler.h"

namespace hotlaunch::update {

namespace {
// The fields of a line "{'a','b',…}", up to six: a line is read by its first five, and one
// of millions of empty fields must not become millions of views.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The length test comes first, so the reads of line[1] and the last two characters stay in
  // range. The shortest line accepted is {''}, which gives one empty field.
  if (line.size() < 4 || line.front() != '{' || line.substr(line.size() - 2) != "'}" ||
      line[1] != '\'')
    return fields;
  std::string_view inner = line.substr(2, line.size() - 4);
  // Stopping at six still shows that a line has too many fields: Parse wants exactly five, so a
  // line of six or more is skipped.
  for (size_t start = 0; fields.size() < 6;) {
    size_t sep = inner.find("','", start);
    fields.push_back(inner.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 3;
  }
  return fields;
}

std::string_view NextLine(std::string_view& text) {
  size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  // Without a further line break the rest is the last line and `text` becomes empty, which ends
  // the loop in Parse.
  text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  return line;
}

// A pack is a plain name inside the packs folder: nothing a lying index names can lead the
// request anywhere else on the host.
bool IsPackName(std::string_view name) {
  if (name.substr(0, PackIndex::kFolder.size()) != PackIndex::kFolder) return false;
  std::string_view rest = name.substr(PackIndex::kFolder.size());
  if (rest.empty() || rest.size() > 128) return false;
  // A slash is not among these characters, so a name cannot reach into a subfolder; '%' and '?'
  // are refused too.
  for (char c : rest)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
      return false;
  return rest.find("..") == std::string_view::npos;
}
}  // namespace

std::string PackIndex::Header(std::string_view manifestMd5) {
  return "{'packs','" + std::string(manifestMd5) + "'}\n";
}

PackIndex PackIndex::Parse(std::string_view text, std::string_view manifestMd5,
                           std::string* refusal) {
  PackIndex index;
  // This is the only case that fills `refusal`; an index of another release comes back empty
  // without a word.
  if (const size_t lines = CountLineBreaks(text); lines > kMaxLines) {
    if (refusal)
      *refusal = std::to_string(lines) + " lines, more than the " + std::to_string(kMaxLines) +
                 " an index may have";
    return index;
  }
  std::vector<std::string_view> header = Fields(NextLine(text));
  if (header.size() != 2 || header[0] != "packs" || manifestMd5.empty() ||
      !SameDigest(header[1], manifestMd5))
    return index;
  while (!text.empty()) {
    std::vector<std::string_view> f = Fields(NextLine(text));
    if (f.size() != 5 || f[0].empty() || !IsPackName(f[3])) continue;
    std::optional<int32_t> size = base::ParseWholeNumber(f[2]);
    std::optional<int32_t> offset = base::ParseWholeNumber(f[4]);
    // Both numbers fit 32 bits and are kept as 64-bit fields, so adding offset and size later
    // cannot overflow. A size of 0 passes.
    if (!size || !offset || *size < 0 || *offset < 0 || *size > kMaxPackedFileBytes) continue;
    PackedFile file{std::string(f[0]), std::string(f[1]), *size, std::string(f[3]), *offset};
    // The key is copied from `file.path` before the assignment moves the file's strings out. When
    // a path is listed twice, the later line wins.
    index.byPath_[file.path] = std::move(file);
  }
  return index;
}

std::string PackIndex::Line(const PackedFile& f) {
  return "{'" + f.path + "','" + f.md5 + "','" + std::to_string(f.size) + "','" + f.pack + "','" +
         std::to_string(f.offset) + "'}\n";
}

const PackedFile* PackIndex::Find(std::string_view path, std::string_view md5) const {
  auto it = byPath_.find(path);
  // An entry with another digest counts as not found. The pointer returned leads into the index
  // and is good only while that entry stays there.
  if (it == byPath_.end() || !SameDigest(it->second.md5, md5)) return nullptr;
  return &it->second;
}

std::vector<PackedFile> PackIndex::Entries() const {
  std::vector<PackedFile> entries;
  entries.reserve(byPath_.size());
  for (const auto& [path, file] : byPath_) entries.push_back(file);
  return entries;
}

std::string PackFileName(std::string_view manifestMd5, int n) {
  char number[16];
  // Four digits are the least width, not the most: 7 gives "0007" and 12345 keeps its five digits.
  // Any int fits the buffer.
  std::snprintf(number, sizeof number, "%04d", n);
  return std::string(PackIndex::kFolder) + std::string(manifestMd5.substr(0, 12)) + "-" + number +
         ".pack";
}

}  // namespace hotlaunch::update
