#pragma once
// A sequence whose elements never move: block b holds kFirst << b elements, so a store of n
// elements makes about log2(n) allocations (a deque of 80-byte entries makes one per six),
// element i is found with one bit scan, and a block's untouched tail costs no memory
// until it is written.
#include <bit>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace hotlaunch::base {

template <class T>
class BlockStore {
 public:
  BlockStore() = default;
  BlockStore(const BlockStore& other) {
    reserve(other.size());
    for (const T& e : other) emplace_back(e);
  }
  BlockStore(BlockStore&& other) noexcept
      : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
  BlockStore& operator=(const BlockStore& other) {
    if (this != &other) *this = BlockStore(other);
    return *this;
  }
  BlockStore& operator=(BlockStore&& other) noexcept {
    if (this != &other) {
      Free();
      blocks_ = std::move(other.blocks_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~BlockStore() { Free(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return *At(i); }
  const T& operator[](size_t i) const { return *At(i); }
  T& back() { return *At(size_ - 1); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    const size_t block = BlockOf(size_);
    if (block == blocks_.size()) AddBlock();
    T* at = ::new (static_cast<void*>(blocks_[block] + (size_ - StartOf(block))))
        T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  void push_back(T value) { emplace_back(std::move(value)); }
  // Makes room for n elements, so that filling to n allocates no more.
  void reserve(size_t n) {
    while (n > 0 && blocks_.size() <= BlockOf(n - 1)) AddBlock();
  }
  void clear() { Free(); }

  template <class Value>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;
    Iter() = default;
    Iter(const BlockStore* store, size_t i) : store_(store), i_(i) {}
    Value& operator*() const { return *store_->At(i_); }
    Value* operator->() const { return store_->At(i_); }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter was = *this;
      ++i_;
      return was;
    }
    bool operator==(const Iter& other) const { return i_ == other.i_; }

   private:
    const BlockStore* store_ = nullptr;
    size_t i_ = 0;
  };
  using const_iterator = Iter<const T>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  static constexpr size_t kFirstShift = 4;  // the first block holds 16
  // Block b starts at element kFirst * (2^b - 1).
  static size_t BlockOf(size_t i) { return std::bit_width((i >> kFirstShift) + 1) - 1; }
  static size_t StartOf(size_t block) { return ((size_t{1} << block) - 1) << kFirstShift; }
  void AddBlock() {
    // Room for every block a size_t can count, so that keeping the new one cannot throw.
    if (blocks_.capacity() == 0) blocks_.reserve(64 - kFirstShift);
    blocks_.push_back(std::allocator<T>().allocate(size_t{1} << (blocks_.size() + kFirstShift)));
  }
  T* At(size_t i) const {
    const size_t block = BlockOf(i);
    return blocks_[block] + (i - StartOf(block));
  }
  void Free() {
    for (size_t i = 0; i < size_; ++i) At(i)->~T();
    for (size_t b = 0; b < blocks_.size(); ++b)
      std::allocator<T>().deallocate(blocks_[b], size_t{1} << (b + kFirstShift));
    blocks_.clear();
    size_ = 0;
  }

  std::vector<T*> blocks_;
  size_t size_ = 0;
};

}  // namespace hotlaunch::base
