// `RegistryOrderCache<Value>`: one value per registry token, kept from one pass over the
// registry to the next, found without hashing a mint.
//
// A pass lists the registry's mints in registry order, and between two passes that order
// changes only by tokens leaving, arriving at the end or moving to the end (a registration).
// So the token a pass meets next is nearly always the one after the previous pass's last
// match: `find` looks there (and a few places further, past tokens that left) and compares
// the mints' shared text blocks by address. Whatever it does not find there (an arrival, a
// moved token, a run of departures) is a miss the caller resolves on its own; a caller that
// knows the previous place of what it resolved can `resume_after` it. The cache keeps
// copies of the mints, so a block's address is never reused while it is compared against.
//
// Thread-safety: not thread-safe; one pass at a time, owned by its caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "trading_core/shared_text.h"

namespace tavrin {

template <typename Value>
class RegistryOrderCache {
 public:
  // How far past the expected place `find` looks.
  static constexpr std::size_t LOOK_AHEAD = 4;

  // Starts a pass: the previous pass's entries become the ones `find` searches.
  void begin_pass(std::size_t expected) {
    previous_ = std::move(current_);
    current_.clear();
    // Touched now, before the caller's walk takes its lock: a pass's buffer comes back from the
    // heap as pages the system took back since the last pass, and its walk fills it under the
    // lock.
    current_.resize(expected);
    current_.clear();
    next_ = 0;
  }

  // The previous pass's value of `mint`, or null. Calls follow the pass's registry order.
  const Value* find(const Text& mint) {
    const std::size_t end = std::min(previous_.size(), next_ + LOOK_AHEAD);
    for (std::size_t at = next_; at < end; ++at) {
      // The addresses of the shared strings, not their characters: no read of either block.
      if (&previous_[at].first.str() == &mint.str()) {
        next_ = at + 1;
        return &previous_[at].second;
      }
    }
    return nullptr;
  }

  // As `find`, for a caller that moves the value on into this pass (`keep`): each previous
  // entry is found at most once a pass, so nothing reads it again.
  Value* take(const Text& mint) { return const_cast<Value*>(find(mint)); }

  // As `take`, and the previous entry itself (its mint and its value) moves on into this pass,
  // so the caller keeps nothing for it: the value kept is the one returned, which the caller
  // may change. A kept copy of the mint costs an increment of the count in the mint's block,
  // and dropping the last pass's copy a decrement: two writes, each to a block the pass has no
  // other reason to touch, for every token of every pass. Null (nothing kept) on a miss.
  Value* carry(const Text& mint) {
    const std::size_t end = std::min(previous_.size(), next_ + LOOK_AHEAD);
    for (std::size_t at = next_; at < end; ++at) {
      if (&previous_[at].first.str() == &mint.str()) {
        next_ = at + 1;  // the moved entry lies behind the search from now on
        current_.push_back(std::move(previous_[at]));
        return &current_.back().second;
      }
    }
    return nullptr;
  }

  // The previous pass's mints that no `carry` of this pass moved on: for a caller that carries
  // every entry it finds, those of the tokens that left, moved, or came back with new text
  // (an entry with an empty mint is taken for a carried one).
  template <typename Visit>
  void for_each_left(Visit&& visit) const {
    for (const auto& [mint, value] : previous_) {
      if (!mint.empty()) {
        visit(mint);
      }
    }
  }

  // Goes on looking after the previous pass's entry at `at`, for a caller that found a token of
  // the previous pass on its own (after a run of departures longer than `find` looks past):
  // without it every token after the run would be a miss. Never moves the walk back.
  void resume_after(std::size_t at) { next_ = std::max(next_, std::min(at + 1, previous_.size())); }

  // Records `mint`'s value for the next pass (in registry order).
  void keep(Text mint, Value value) { current_.emplace_back(std::move(mint), std::move(value)); }

  // The entries kept in this pass, in the order they were kept.
  std::vector<std::pair<Text, Value>>& kept() noexcept { return current_; }

  // Forgets every entry (the next pass resolves every token itself).
  void clear() {
    previous_.clear();
    current_.clear();
    next_ = 0;
  }

 private:
  std::vector<std::pair<Text, Value>> previous_;
  std::vector<std::pair<Text, Value>> current_;
  std::size_t next_ = 0;
};

}  // namespace tavrin
