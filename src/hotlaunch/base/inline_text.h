#pragma once
// A text that keeps up to N bytes inside itself and only a longer one on the heap: a
// manifest's digests (32 hex digits) and its usual paths then cost no allocation per
// entry, while any other text a server lists is still held exactly. It reads as a
// std::string_view and converts to a std::string where one is wanted.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace hotlaunch::base {

template <size_t N>
class InlineText {
  static_assert(N >= sizeof(char*), "the inline bytes also hold the heap block's address");

 public:
  InlineText() = default;
  InlineText(std::string_view text) { Assign(text); }  // NOLINT: reads like a text
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}
  InlineText(const char* text) : InlineText(std::string_view(text)) {}
  InlineText(const InlineText& other) { Assign(other.view()); }
  InlineText(InlineText&& other) noexcept : size_(std::exchange(other.size_, 0)) {
    std::memcpy(chars_, other.chars_, N);
  }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) Replace(other.view());
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      Release();
      size_ = std::exchange(other.size_, 0);
      std::memcpy(chars_, other.chars_, N);
    }
    return *this;
  }
  InlineText& operator=(std::string_view text) {
    Replace(text);
    return *this;
  }
  InlineText& operator=(const std::string& text) { return *this = std::string_view(text); }
  InlineText& operator=(const char* text) { return *this = std::string_view(text); }
  ~InlineText() { Release(); }

  const char* data() const { return size_ > N ? Heap() : chars_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char front() const { return *data(); }
  size_t find(char c, size_t from = 0) const { return view().find(c, from); }
  std::string_view view() const { return {data(), size_}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }  // NOLINT: reads like a text
  operator std::string() const { return str(); }        // NOLINT: for callers of texts

  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const char* b) { return a.view() == b; }
  friend std::string operator+(std::string a, const InlineText& b) { return a.append(b.view()); }
  friend std::string operator+(const InlineText& a, std::string_view b) {
    return a.str().append(b);
  }

 private:
  // A longer text's block address sits in the inline bytes (copied, as they are chars),
  // so the whole is N + 4 bytes aligned to 4: 36 for a digest.
  char* Heap() const {
    char* block;
    std::memcpy(&block, chars_, sizeof block);
    return block;
  }
  void Assign(std::string_view text) {
    if (text.size() > UINT32_MAX) throw std::length_error("text too long");
    char* to = chars_;
    if (text.size() > N) {
      to = new char[text.size()];
      std::memcpy(chars_, &to, sizeof to);
    }
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
    size_ = static_cast<uint32_t>(text.size());
  }
  void Replace(std::string_view text) {
    if (size_ <= N && text.size() <= N) {
      if (!text.empty()) std::memmove(chars_, text.data(), text.size());
      size_ = static_cast<uint32_t>(text.size());
      return;
    }
    InlineText copy(text);  // first, as `text` may lie in our own heap block
    *this = std::move(copy);
  }
  void Release() {
    if (size_ > N) delete[] Heap();
    size_ = 0;
  }

  char chars_[N] = {};
  uint32_t size_ = 0;
};

}  // namespace hotlaunch::base
