#pragma once
// Manifest entries, the download wait list and the launch steps that the update pass
// moves through.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hotlaunch/base/block_store.h"
#include "hotlaunch/base/inline_text.h"
#include "hotlaunch/base/ordered_map.h"

namespace hotlaunch::update {

// The launch step that selects the ceiling of the start-up percentage.
enum class LoadDllStep : int32_t { VerCheck = 0, ListDown = 1, FilesDown = 2, LoadAsb = 3 };

// Texts of a manifest entry, held in place up to a digest's 32 hex digits and a usual
// path's length, so that reading 100,000 lines allocates nothing per line. Both read as
// std::string_view and compare as exact text.
using DigestText = base::InlineText<32>;
using PathText = base::InlineText<44>;

// One manifest entry.
struct ResInfo {
  DigestText md5;
  PathText md5Path;
  int32_t pack = 0;
  int32_t priority = 0;
  int32_t size = 0;
};

// The download wait list of the one pack there is.
struct PackWairDownList {
  std::vector<ResInfo> list;
  int64_t fileSize = 0;  // the listed sizes add up past 2 GiB on a large update
  std::string md5;
  bool isChange = false;
};

// A manifest read into entries, keyed by path (each entry's md5Path, stored once), in
// first-insertion order. Enumeration yields (path, entry) pairs of references; an entry
// keeps its address while others are added.
class ResMap {
  struct PathOf {
    std::string_view operator()(const ResInfo& e) const { return e.md5Path; }
  };
  using Index = base::OrderedIndex<ResInfo, PathOf, base::BlockStore<ResInfo>>;
  using Base = decltype(std::declval<const Index&>().EntriesBegin());

 public:
  struct Item {
    const PathText& first;
    const ResInfo& second;
  };
  class Iterator {
   public:
    explicit Iterator(Base at) : at_(at) {}
    Item operator*() const { return {at_->md5Path, *at_}; }
    struct Arrow {
      Item item;
      const Item* operator->() const { return &item; }
    };
    Arrow operator->() const { return {**this}; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    Base at_;
  };

  // Inserts the entry under its md5Path, or replaces the one there in its place.
  ResInfo& Set(ResInfo entry) { return index_.Put(std::move(entry)); }
  // A path hashed once, for a reader that looks ahead of its insertions.
  using Key = Index::HashedKey;
  static Key KeyOf(std::string_view path) { return Index::Hashed(path); }
  void Prefetch(const Key& path) const { index_.Prefetch(path); }
  // The same from a manifest line's fields, made in place: the reader's way in.
  ResInfo& Set(const Key& path, std::string_view md5, int32_t size) {
    auto [entry, added] = index_.Emplace(path, [&] {
      ResInfo made;
      made.md5 = md5;
      made.md5Path = path.text;
      made.size = size;
      return made;
    });
    if (!added) {  // a later line for the same path: its values, in the first line's place
      entry->md5 = md5;
      entry->pack = entry->priority = 0;
      entry->size = size;
    }
    return *entry;
  }
  // The same under `path`, which becomes the entry's md5Path.
  ResInfo& Set(std::string_view path, ResInfo entry) {
    if (entry.md5Path != path) entry.md5Path = path;
    return index_.Put(std::move(entry));
  }
  const ResInfo* Find(std::string_view path) const { return index_.FindEntry(path); }
  ResInfo* Find(std::string_view path) { return index_.FindEntry(path); }
  bool Contains(std::string_view path) const { return index_.Contains(path); }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  void Clear() { index_.Clear(); }
  void Reserve(size_t n) { index_.Reserve(n); }
  Iterator begin() const { return Iterator(index_.EntriesBegin()); }
  Iterator end() const { return Iterator(index_.EntriesEnd()); }

 private:
  Index index_;
};

}  // namespace hotlaunch::update
