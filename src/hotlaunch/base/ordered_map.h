#pragma once
// Collections keyed by texts that keep their keys in first-insertion order. Setting an
// existing key replaces the value in place; enumeration yields entries in the order their
// keys first appeared. Entries live in a deque (stable addresses); the index is an
// open-addressing table of entry numbers, so a lookup allocates nothing and a manifest of
// 100,000 lines loads without a node per line.
//
// OrderedIndex holds entries that carry their own key (`KeyOf(entry)`), so a key is stored
// once; OrderedMap is the usual map of key and value pairs on top of it. With a vector as
// `Store` entries sit next to each other (fast to fill and walk), but a pointer to one
// lasts only until the next insertion.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace hotlaunch::base {

// Asks for the cache line at `at` ahead of its use, where the compiler can.
inline void PrefetchForRead(const void* at) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(at);
#else
  (void)at;
#endif
}

template <class Entry, class KeyOf, class Store = std::deque<Entry>>
class OrderedIndex {
 public:
  // Inserts, or replaces the entry with the same key where it stands; returns the stored
  // entry.
  Entry& Put(Entry entry) {
    const std::string_view key = KeyOf{}(entry);
    const size_t hash = Hash(key);
    size_t slot = Slot(key, hash);
    if (slots_[slot].index != kEmpty) return entries_[slots_[slot].index] = std::move(entry);
    slots_[slot] = {static_cast<uint32_t>(entries_.size()), static_cast<uint32_t>(hash)};
    entries_.push_back(std::move(entry));
    if (entries_.size() * 2 > slots_.size()) Grow(slots_.size() * 2);
    return entries_.back();
  }
  // A key with its hash, so that a reader can look ahead (Prefetch) and then insert
  // without hashing twice.
  struct HashedKey {
    std::string_view text;
    size_t hash = 0;
  };
  static HashedKey Hashed(std::string_view key) { return {key, Hash(key)}; }
  // Starts fetching the slot where `key` probes first: a reader that prefetches a few
  // lines ahead no longer waits on a cache miss per line.
  void Prefetch(const HashedKey& key) const {
    PrefetchForRead(&slots_[(key.hash >> 7) & (slots_.size() - 1)]);
  }
  // The entry under `key`, added as `make()` returns it when there is none yet; second
  // tells whether it was added. The entry made must carry `key` as its key.
  template <class Make>
  std::pair<Entry*, bool> Emplace(const HashedKey& key, Make&& make) {
    size_t slot = Slot(key.text, key.hash);
    if (slots_[slot].index != kEmpty) return {&entries_[slots_[slot].index], false};
    slots_[slot] = {static_cast<uint32_t>(entries_.size()), static_cast<uint32_t>(key.hash)};
    entries_.push_back(make());
    if (entries_.size() * 2 > slots_.size()) Grow(slots_.size() * 2);
    return {&entries_.back(), true};
  }
  const Entry* FindEntry(std::string_view key) const {
    if (entries_.empty()) return nullptr;
    uint32_t index = slots_[Slot(key, Hash(key))].index;
    return index == kEmpty ? nullptr : &entries_[index];
  }
  Entry* FindEntry(std::string_view key) {
    return const_cast<Entry*>(std::as_const(*this).FindEntry(key));
  }
  bool Contains(std::string_view key) const { return FindEntry(key) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void Clear() {
    entries_.clear();
    slots_.assign(kInitialSlots, Free());
  }
  void Reserve(size_t n) {
    size_t want = kInitialSlots;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) Grow(want);
    if constexpr (requires(Store & s) { s.reserve(n); }) entries_.reserve(n);
  }
  auto EntriesBegin() const { return entries_.begin(); }
  auto EntriesEnd() const { return entries_.end(); }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kInitialSlots = 16;
  // An entry number and the low bits of its key's hash, so that most probes never touch
  // the entry itself.
  struct SlotEntry {
    uint32_t index;
    uint32_t tag;
  };
  static constexpr SlotEntry Free() { return {kEmpty, 0}; }
  static size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // The slot holding `key`, or the empty slot where it would go.
  size_t Slot(std::string_view key, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    const auto tag = static_cast<uint32_t>(hash);
    for (size_t i = (hash >> 7) & mask;; i = (i + 1) & mask) {
      const SlotEntry& s = slots_[i];
      if (s.index == kEmpty || (s.tag == tag && KeyOf{}(entries_[s.index]) == key)) return i;
    }
  }
  void Grow(size_t slots) {
    slots_.assign(slots, Free());
    const size_t mask = slots - 1;
    for (uint32_t index = 0; index < entries_.size(); ++index) {
      const size_t hash = Hash(KeyOf{}(entries_[index]));
      size_t i = (hash >> 7) & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = {index, static_cast<uint32_t>(hash)};
    }
  }

  Store entries_;
  std::vector<SlotEntry> slots_ = std::vector<SlotEntry>(kInitialSlots, Free());
};

template <class K, class V>
class OrderedMap {
  static_assert(std::is_same_v<K, std::string>, "keys are texts");

 public:
  using Entry = std::pair<K, V>;

  // Inserts or replaces; returns the stored value.
  V& Set(std::string_view key, V value) {
    if (V* existing = Find(key)) return *existing = std::move(value);
    return index_.Put(Entry(K(key), std::move(value))).second;
  }
  // Inserts only when the key is new; returns whether it was.
  bool TryAdd(std::string_view key, V value) {
    if (Contains(key)) return false;
    Set(key, std::move(value));
    return true;
  }
  const V* Find(std::string_view key) const {
    const Entry* entry = index_.FindEntry(key);
    return entry ? &entry->second : nullptr;
  }
  V* Find(std::string_view key) { return const_cast<V*>(std::as_const(*this).Find(key)); }
  bool Contains(std::string_view key) const { return index_.Contains(key); }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  void Clear() { index_.Clear(); }
  void Reserve(size_t n) { index_.Reserve(n); }
  auto begin() const { return index_.EntriesBegin(); }
  auto end() const { return index_.EntriesEnd(); }

 private:
  struct First {
    std::string_view operator()(const Entry& e) const { return e.first; }
  };
  OrderedIndex<Entry, First> index_;
};

}  // namespace hotlaunch::base
