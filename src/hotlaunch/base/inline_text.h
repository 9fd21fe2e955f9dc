#pragma once
// A text that keeps up to N bytes inside itself and only a longer one on the heap: a
// manifest's digests (32 hex digits) then cost no allocation per entry, while any other
// text a server lists is still held exactly. Reads as a std::string_view.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace hotlaunch::base {

template <size_t N>
class InlineText {
 public:
  InlineText() = default;
  InlineText(std::string_view text) { Assign(text); }  // NOLINT: reads like a text
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}
  InlineText(const char* text) : InlineText(std::string_view(text)) {}
  InlineText(const InlineText& other) { Assign(other.view()); }
  InlineText(InlineText&& other) noexcept : size_(other.size_) {
    std::memcpy(&store_, &other.store_, sizeof store_);
    other.size_ = 0;
  }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) Replace(other.view());
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      Release();
      size_ = other.size_;
      std::memcpy(&store_, &other.store_, sizeof store_);
      other.size_ = 0;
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

  const char* data() const { return size_ > N ? store_.heap : store_.chars; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: reads like a text
  std::string str() const { return std::string(view()); }

  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const char* b) { return a.view() == b; }
  friend std::string operator+(std::string a, const InlineText& b) { return a.append(b.view()); }
  friend std::string operator+(const InlineText& a, std::string_view b) {
    return a.str().append(b);
  }

 private:
  void Assign(std::string_view text) {
    size_ = static_cast<uint32_t>(text.size());
    char* to = store_.chars;
    if (size_ > N) to = store_.heap = new char[size_];
    if (size_ != 0) std::memcpy(to, text.data(), size_);
  }
  void Replace(std::string_view text) {
    if (size_ <= N && text.size() <= N) {
      std::memmove(store_.chars, text.data(), text.size());
      size_ = static_cast<uint32_t>(text.size());
      return;
    }
    InlineText copy(text);  // first, as `text` may lie in our own heap block
    *this = std::move(copy);
  }
  void Release() {
    if (size_ > N) delete[] store_.heap;
    size_ = 0;
  }

  union Store {
    char chars[N];
    char* heap;
  } store_{};
  uint32_t size_ = 0;
  static_assert(N >= sizeof(char*), "the inline bytes also hold the heap pointer");
};

}  // namespace hotlaunch::base
