#pragma once
// Packs for first installs and large updates: publish can write, beside the per-file tree,
// packs of small files (the files' bytes one after the other) and the pack index
// "dllpacks.txt" naming where each file lies. A launcher that needs many small files fetches
// packs, whole or by range, instead of one request per file; every file is still checked by
// its own digest, and any failure falls back to the single file. A launcher that does not
// know packs never asks for the index; any static host serves them.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hotlaunch/update/manifest_lines.h"

namespace hotlaunch::update {

// Where one file's bytes lie: `size` bytes from `offset` of the pack `pack` (a path of the
// content tree), with the MD5 `md5` the manifest gives the file.
struct PackedFile {
  std::string path;
  std::string md5;
  int64_t size = 0;
  std::string pack;
  int64_t offset = 0;
};

class PackIndex {
 public:
  static constexpr std::string_view kName = "dllpacks.txt";
  // The folder of the packs in the content tree.
  static constexpr std::string_view kFolder = "packs/";
  // Room for a line per file of the largest manifest, and no more lines than it may have:
  // each entry takes a few hundred bytes in memory, so millions of tiny lines within the
  // byte cap would take gigabytes.
  static constexpr size_t kMaxBytes = 512u << 20;
  static constexpr size_t kMaxLines = kMaxManifestLines + 1;  // and the header
  // Files up to this size go into packs (the pass holds them in memory while they stream).
  static constexpr int64_t kMaxPackedFileBytes = 256 * 1024;

  // The first line "{'packs','<manifest md5>'}" names the release the index belongs to;
  // then lines "{'path','md5','size','pack','offset'}". An index of another release (or
  // without that line) is empty; unreadable lines, a pack name outside the packs folder and
  // negative or overflowing numbers are skipped. An index of more than kMaxLines lines is
  // empty too, before any line is read; `refusal`, if given, then says so.
  static PackIndex Parse(std::string_view text, std::string_view manifestMd5,
                         std::string* refusal = nullptr);
  static std::string Header(std::string_view manifestMd5);
  static std::string Line(const PackedFile& file);

  // The file at `path` with the digest `md5`, if a pack holds it.
  const PackedFile* Find(std::string_view path, std::string_view md5) const;
  size_t size() const { return byPath_.size(); }
  bool empty() const { return byPath_.empty(); }
  std::vector<PackedFile> Entries() const;

 private:
  std::map<std::string, PackedFile, std::less<>> byPath_;
};

// The name publish gives the `n`th pack of the release whose manifest has `manifestMd5`
// (so that two releases never share a pack name a cache may hold).
std::string PackFileName(std::string_view manifestMd5, int n);

}  // namespace hotlaunch::update
