#pragma once
// A map that keeps its keys in first-insertion order. Setting an existing key replaces the
// value in place; enumeration yields entries in the order their keys first appeared.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hotlaunch::launcher {

template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;

  // Inserts or replaces; returns the stored value.
  V& Set(const K& key, V value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(key, std::move(value));
      return entries_.back().second;
    }
    return entries_[it->second].second = std::move(value);
  }
  // Inserts only when the key is new; returns whether it was.
  bool TryAdd(const K& key, V value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.emplace_back(key, std::move(value));
    return inserted;
  }
  const V* Find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  V* Find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool Contains(const K& key) const { return index_.count(key) != 0; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void Clear() {
    entries_.clear();
    index_.clear();
  }
  void Reserve(size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<K, size_t> index_;
};

}  // namespace hotlaunch::launcher
