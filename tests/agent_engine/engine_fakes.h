// Small fakes shared by the engine's tests: an in-memory market with a recording priority
// watchlist, a recording log and sink. Header-only; everything lives in an anonymous
// namespace of the including test file.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_engine/engine_market.h"
#include "platform/json.h"

namespace tavrin::engine_test {
namespace {

// Each call becomes one flat string in a single list, so a test can check the text and the order
// of calls across both methods.
class RecordingMarks final : public PriorityReviewMarks {
 public:
  void complete_review(const std::string& mint, const std::string& action, const std::string& reason,
                       std::optional<double> duration_ms) override {
    std::lock_guard guard(lock_);
    // The cast drops the fraction: mint "M", action "skip", reason "old" and 12.9 ms give
    // "complete M skip old 12". Without a duration the string ends after the reason, with no
    // trailing space.
    calls_.push_back("complete " + mint + " " + action + " " + reason +
                     (duration_ms ? " " + std::to_string(static_cast<int64_t>(*duration_ms)) : std::string()));
  }
  void reject(const std::string& mint, const std::string& reason, bool force) override {
    std::lock_guard guard(lock_);
    calls_.push_back("reject " + mint + " " + reason + (force ? " force" : ""));
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

// One mutex guards the three maps, while the two atomics and the marks, which carry their own
// lock, are used without it.
class FakeMarket final : public EngineMarket {
 public:
  std::optional<TokenRecord> token_copy(std::string_view mint) const override {
    std::lock_guard guard(lock_);
    const auto found = tokens_.find(std::string(mint));
    if (found == tokens_.end()) {
      return std::nullopt;
    }
    return found->second;
  }
  // Only the mint selects the bars; the other arguments are ignored. An unknown mint yields a
  // non-null pointer to an empty vector, and each call copies, so a later put_bars leaves earlier
  // results unchanged.
  CandleBars candle_bars(const std::string& mint, std::string_view, bool, std::optional<int64_t>) const override {
    std::lock_guard guard(lock_);
    const auto found = bars_.find(mint);
    return std::make_shared<const std::vector<Candle>>(found == bars_.end() ? std::vector<Candle>{} : found->second);
  }
  int64_t discovery_generation() const override { return generation.load(); }
  void set_status(std::string_view mint, std::string_view status) override {
    std::lock_guard guard(lock_);
    statuses_[std::string(mint)] = std::string(status);
  }
  // The flag is read on every call, so a test can switch the watchlist off midway. The pointer
  // refers to a member and must not outlive this market.
  PriorityReviewMarks* priority_marks() override { return with_watchlist ? &marks : nullptr; }

  void put(const std::string& mint, Json fields) {
    // Overwrites any "mint" the caller supplied, so the JSON agrees with the map key.
    fields["mint"] = mint;
    std::lock_guard guard(lock_);
    tokens_[mint] = token_from_json(fields);
  }
  void put_bars(const std::string& mint, std::vector<Candle> bars) {
    std::lock_guard guard(lock_);
    bars_[mint] = std::move(bars);
  }
  std::string status(const std::string& mint) const {
    std::lock_guard guard(lock_);
    const auto found = statuses_.find(mint);
    // A mint whose status was never set reads the same as one set to an empty string.
    return found == statuses_.end() ? std::string() : found->second;
  }

  std::atomic<int64_t> generation{0};
  std::atomic<bool> with_watchlist{true};  // flipped by tests while the delivery thread reads it
  RecordingMarks marks;

 private:
  mutable std::mutex lock_;
  std::map<std::string, TokenRecord> tokens_;
  std::map<std::string, std::vector<Candle>> bars_;
  std::map<std::string, std::string> statuses_;
};

// Collects log lines and events.
struct Recorder {
  std::vector<std::string> lines() const {
    std::lock_guard guard(lock);
    return lines_;
  }
  std::vector<Json> events() const {
    std::lock_guard guard(lock);
    return events_;
  }
  std::size_t lines_containing(std::string_view text) const {
    std::size_t count = 0;
    // Iterates over the copy from lines(), which has already released the non-recursive mutex;
    // locking here as well would deadlock. A line counts once however often the text occurs, and
    // the logger prefix is searched too.
    for (const std::string& line : lines()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  void log(std::string_view logger, std::string_view line) {
    std::lock_guard guard(lock);
    lines_.push_back(std::string(logger) + " | " + std::string(line));
  }
  void event(const Json& event) {
    std::lock_guard guard(lock);
    events_.push_back(event);
  }

  mutable std::mutex lock;
  std::vector<std::string> lines_;
  std::vector<Json> events_;
};

}  // namespace
}  // namespace tavrin::engine_test
