/*
 * Turns a JSON input into a stable hash and keeps recent reports under a key together with that
 * hash. `put` appends to a list ordered by insertion, and a map finds entries by key; both change
 * under the same lock. `get` hands a report back when hash and age fit and otherwise drops the
 * entry, so stale entries go on lookup, on replacement or by the size limit, not by a timer.
 */
#include "agent_engine/preliminary_reports.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/errors.h"

namespace tavrin {
namespace {

void write_canonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(value.size());
      for (const auto& [key, item] : value.items()) {
        items.emplace_back(&key, &item);
      }
      // Sorting pointers by key text makes the output independent of member order without copying
      // values: {"b":1,"a":2} and {"a":2,"b":1} both give {"a":2,"b":1}.
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, item] : items) {
        out += first ? "" : ",";
        first = false;
        out += Json(*key).dump();
        out += ':';
        write_canonical(*item, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        out += first ? "" : ",";
        first = false;
        write_canonical(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      // The JSON library would write such a number as null, giving the input the same text as one
      // that really holds null.
      if (!std::isfinite(value.get<double>())) {
        throw ValueError("Out of range float values are not JSON compliant");
      }
      out += value.dump();
      return;
    default:
      // Text is written with its escapes; an invalid UTF-8 text raises here, as it should.
      out += value.dump();
      return;
  }
}

}  // namespace

std::string canonical_json(const Json& payload) {
  std::string out;
  write_canonical(payload, out);
  return out;
}

std::string report_fingerprint(const Json& payload) {
  const std::string text = canonical_json(payload);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    // The high half comes first: byte 0xa7 becomes "a7".
    hex += HEX[byte >> 4];
    hex += HEX[byte & 0x0f];
  }
  return hex;
}

PreliminaryReports::PreliminaryReports(const Clock& clock, std::size_t limit, double ttl)
    : clock_(clock), limit_(limit), ttl_(ttl) {}

bool PreliminaryReports::put(const Key& key, const std::string& fingerprint, const Json& reports,
                             std::optional<double> started) {
  const double began = started.value_or(clock_.monotonic());
  // Age counts from the start of the analysis, so a slow one uses up its own lifetime: with a ttl
  // of 5, a report begun 6 seconds ago is refused.
  if (clock_.monotonic() - began > ttl_) {
    return false;
  }
  Json copy = reports;  // the deep copy is made outside the lock
  std::lock_guard guard(lock_);
  if (const auto found = index_.find(key); found != index_.end()) {
    // The old entry is removed rather than overwritten so that the new one goes to the back and
    // counts as newest.
    entries_.erase(found->second);
    index_.erase(found);
  }
  entries_.push_back(Entry{key, fingerprint, began, std::move(copy)});
  index_[key] = std::prev(entries_.end());
  while (entries_.size() > limit_) {
    index_.erase(entries_.front().key);
    entries_.pop_front();
  }
  return true;
}

bool PreliminaryReports::contains(const Key& key) const {
  std::lock_guard guard(lock_);
  return index_.contains(key);
}

Json PreliminaryReports::get(const Key& key, const std::string& fingerprint) {
  const double now = clock_.monotonic();
  std::lock_guard guard(lock_);
  const auto found = index_.find(key);
  if (found == index_.end()) {
    return nullptr;
  }
  const Entry& entry = *found->second;
  const double age = now - entry.started;
  // A negative age means the entry began after `now` was read, which can happen while waiting for
  // the lock; it counts as a miss.
  if (entry.fingerprint != fingerprint || age < 0.0 || age > ttl_) {
    entries_.erase(found->second);
    index_.erase(found);
    return nullptr;
  }
  return entry.reports;
}

std::size_t PreliminaryReports::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace tavrin
