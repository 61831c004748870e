// Immutable shared text for records that are copied often (token records leave the market lock
// as copies many times a second).
//
// `Text` is a string and `OptText` an optional string whose characters live in one shared,
// never-modified heap block: a copy is a reference-count increment, never an allocation.
// Neither type hands out a mutable reference to its characters; changing a value means
// assigning a new one, which swaps the block. So copies held by other threads can never see a
// change (no data race), and `operator*`/`str()` references stay valid while the holder keeps
// its value unchanged.
//
// Thread-safety: like std::shared_ptr (the count is atomic). Distinct objects (even copies of one another) may be used
// from different threads freely; one object must not be written while another thread uses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

namespace text_detail {

// A counted reference to one immutable string; one pointer wide, null = no string.
class Block {
 public:
  Block() = default;
  explicit Block(std::string text) : node_(new Node{std::move(text)}) {}
  Block(const Block& other) noexcept : node_(other.node_) { retain(); }
  Block(Block&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Block& operator=(const Block& other) noexcept {
    if (node_ != other.node_) {
      other.retain();
      release();
      node_ = other.node_;
    }
    return *this;
  }
  Block& operator=(Block&& other) noexcept {
    if (this != &other) {
      release();
      node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
  }
  ~Block() { release(); }

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& operator*() const { return node_->value; }
  const std::string* get() const { return node_ != nullptr ? &node_->value : nullptr; }
  bool same(const Block& other) const { return node_ == other.node_; }
  void reset() noexcept {
    release();
    node_ = nullptr;
  }

 private:
  struct Node {
    const std::string value;
    std::atomic<std::size_t> refs{1};
  };

  void retain() const noexcept {
    if (node_ != nullptr) {
      node_->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void release() noexcept {
    // The last holder frees the node; acq_rel orders every holder's reads before the delete.
    if (node_ != nullptr && node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete node_;
    }
  }

  Node* node_ = nullptr;
};

inline Block make_block(std::string text) { return Block(std::move(text)); }
inline const std::string& empty_string() {
  static const std::string empty;
  return empty;
}
}  // namespace text_detail

// A string; empty by default (an empty value holds no block).
class Text {
 public:
  Text() = default;
  Text(std::string text) : block_(text.empty() ? text_detail::Block() : text_detail::make_block(std::move(text))) {}
  Text(const char* text) : Text(std::string(text)) {}
  Text(std::string_view text) : Text(std::string(text)) {}

  const std::string& str() const { return block_ ? *block_ : text_detail::empty_string(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }

  bool empty() const { return !block_; }
  std::size_t size() const { return str().size(); }
  const char* c_str() const { return str().c_str(); }
  const char* data() const { return str().data(); }
  std::string substr(std::size_t pos = 0, std::size_t count = std::string::npos) const {
    return str().substr(pos, count);
  }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  char front() const { return str().front(); }
  char back() const { return str().back(); }
  char operator[](std::size_t pos) const { return str()[pos]; }
  void clear() { block_.reset(); }

  friend bool operator==(const Text& a, const Text& b) { return a.block_.same(b.block_) || a.str() == b.str(); }
  friend bool operator==(const Text& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Text& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.str() == b; }
  friend auto operator<=>(const Text& a, const Text& b) { return a.str() <=> b.str(); }
  friend auto operator<=>(const Text& a, const std::string& b) { return a.str() <=> b; }
  friend auto operator<=>(const Text& a, std::string_view b) { return std::string_view(a.str()) <=> b; }
  friend auto operator<=>(const Text& a, const char* b) { return std::string_view(a.str()) <=> std::string_view(b); }

  friend std::string operator+(const Text& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(std::string_view a, const Text& b) { return std::string(a).append(b.str()); }
  friend std::string operator+(const Text& a, const char* b) { return std::string(a.str()).append(b); }
  friend std::string operator+(const char* a, const Text& b) { return std::string(a).append(b.str()); }
  friend std::string operator+(const Text& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const std::string& a, const Text& b) { return a + b.str(); }

  friend std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.str(); }

 private:
  text_detail::Block block_;
};

// An optional string with the reading side of std::optional<std::string>.
class OptText {
 public:
  OptText() = default;
  OptText(std::nullopt_t) {}
  OptText(std::string text) : block_(text_detail::make_block(std::move(text))) {}
  OptText(const char* text) : OptText(std::string(text)) {}
  OptText(std::string_view text) : OptText(std::string(text)) {}
  OptText(const std::optional<std::string>& text) {
    if (text) {
      block_ = text_detail::make_block(*text);
    }
  }
  OptText(std::optional<std::string>&& text) {
    if (text) {
      block_ = text_detail::make_block(std::move(*text));
    }
  }

  bool has_value() const { return static_cast<bool>(block_); }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *block_; }
  const std::string* operator->() const { return block_.get(); }
  const std::string& value() const {
    if (!block_) {
      throw std::bad_optional_access();
    }
    return *block_;
  }
  std::string value_or(std::string_view fallback) const {
    return block_ ? *block_ : std::string(fallback);
  }
  std::optional<std::string> to_optional() const {
    return block_ ? std::optional<std::string>(*block_) : std::nullopt;
  }
  void reset() { block_.reset(); }
  template <typename... Args>
  const std::string& emplace(Args&&... args) {
    block_ = text_detail::make_block(std::string(std::forward<Args>(args)...));
    return *block_;
  }

  // Absent equals absent only; a present value equals a string of the same characters.
  friend bool operator==(const OptText& a, const OptText& b) {
    return a.block_.same(b.block_) || (a.block_ && b.block_ && *a.block_ == *b.block_);
  }
  friend bool operator==(const OptText& a, std::nullopt_t) { return !a.block_; }
  friend bool operator==(const OptText& a, const std::string& b) { return a.block_ && *a.block_ == b; }
  friend bool operator==(const OptText& a, std::string_view b) { return a.block_ && *a.block_ == b; }
  friend bool operator==(const OptText& a, const char* b) { return a.block_ && *a.block_ == b; }
  friend bool operator==(const OptText& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!b || *a.block_ == *b);
  }

  friend std::ostream& operator<<(std::ostream& out, const OptText& text) {
    return text ? out << '"' << *text << '"' : out << "(absent)";
  }

 private:
  text_detail::Block block_;
};

// Hash for containers keyed by Text that are looked up by any string form without building one.
struct SharedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

}  // namespace tavrin

template <>
struct std::hash<tavrin::Text> {
  std::size_t operator()(const tavrin::Text& text) const noexcept { return tavrin::SharedTextHash{}(text); }
};
