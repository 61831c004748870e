// `LiveMarketAdapter`: the engine's view (`EngineMarket`) of the one `LiveMarket`.
//
// Thread-safety: as thread-safe as `LiveMarket`: every call copies under the market's lock.
// The priority marks are the ones installed with `set_priority_marks` (the watchlist's own
// adapter, wired at assembly before the engine starts; none means the market has no
// watchlist).
#pragma once

#include <atomic>

#include "agent_engine/engine_market.h"
#include "market_data/live_market.h"

namespace tavrin {

// Mostly thin forwarding, written inline; the methods that need locking, casts or fallbacks are in
// the source file. It owns neither the market nor the marks, and its only own state is the atomic
// pointer to the marks.
class LiveMarketAdapter final : public EngineMarket {
 public:
  // Keeps a reference, so the market must outlive the adapter.
  explicit LiveMarketAdapter(LiveMarket& market) : market_(market) {}
  // Not copyable: the engine and the assembly have to share one object, or marks installed on one
  // copy would be missing from another.
  LiveMarketAdapter(const LiveMarketAdapter&) = delete;
  LiveMarketAdapter& operator=(const LiveMarketAdapter&) = delete;

  std::optional<TokenRecord> token_copy(std::string_view mint) const override;
  CandleBars candle_bars(const std::string& mint, std::string_view label, bool completed,
                         std::optional<int64_t> now_ms) const override;
  std::vector<RecentTrade> recent_trades(std::string_view mint) const override;
  int64_t discovery_generation() const override;
  void set_status(std::string_view mint, std::string_view status) override;
  // Null until `set_priority_marks` has run, so callers must check the pointer before use.
  PriorityReviewMarks* priority_marks() override { return marks_.load(); }
  std::vector<TokenRecord> trade_candidates() override { return market_.trade_candidates(); }
  // Goes to the same market method as `trade_candidates`, with the address of the caller's pick as
  // the filter, so `pick` must stay alive for the call.
  std::vector<TokenRecord> picked_trade_candidates(const CandidatePick& pick) override {
    return market_.trade_candidates(&pick);
  }
  std::vector<TokenRecord> tokens_copy() const override { return market_.tokens_copy(); }
  // The filter is handed to the market, so a caller that wants few tokens does not have to take
  // the whole `tokens_copy` list and sort it out itself.
  std::vector<TokenRecord> tokens_copy_if(const std::function<bool(const TokenRecord&)>& keep) const override {
    return market_.tokens_copy_if(keep);
  }
  // Hands out references instead of copies. A callback must not keep one after it returns, because
  // the record belongs to the market and can change later.
  void read_tokens(const std::function<void(const TokenRecord&)>& read) const override { market_.read_tokens(read); }
  void read_tokens_sliced(const std::function<void(const TokenRecord&)>& read) const override;
  bool read_token(std::string_view mint, const std::function<void(const TokenRecord&)>& read) const override;
  void read_tokens_of(std::span<const std::string> mints,
                      const std::function<void(std::size_t index, const TokenRecord&)>& read) const override;
  // May return a long series; `history_tail` is the cheaper choice when only the latest points
  // matter.
  PriceHistory history_for(const std::string& mint) override { return market_.history_for(mint); }
  PriceHistory history_tail(const std::string& mint, std::size_t count) override;
  std::vector<Candle> candles_for(const std::string& mint, std::string_view label) override {
    return market_.candles_for(mint, label);
  }
  CandleBars completed_minute_source(const std::string& mint) override { return market_.completed_minute_source(mint); }
  std::vector<std::vector<Candle>> completed_candles_for(const std::string& mint,
                                                         std::span<const std::string_view> labels) override {
    return market_.completed_candles_for(mint, labels);
  }
  // Takes just the coins out of the snapshot and returns them as the caller's own vector, so the
  // result does not follow later changes of the ranking.
  std::vector<Top30Coin> top30_coins() const override { return market_.top30_snapshot().coins; }
  std::set<std::string, std::less<>> priority_mints() const override;
  Json observation_summary() const override;
  QualityResult quality_check(TokenRecord& token) override;
  Json primary_setup(const TokenRecord& token, const Json& settings) override {
    return market_.primary_setup(token, settings);
  }
  double cached_sol_price_usd() const override { return market_.cached_sol_price_usd(); }
  std::vector<Candle> history_bars(const std::string& mint) override;
  void watch_analysis(const std::string& mint) override { market_.watch_analysis(mint); }
  void release_analysis(const std::string& mint, bool keep_warm) override {
    market_.release_analysis(mint, keep_warm);
  }
  bool keeps_candidate_outcomes() const override;
  void candidate_outcome(const std::string& mint, int64_t now_ms, std::string_view label) override;
  void set_signal_decision(const std::string& mint, const SignalDecision& decision) override;
  bool helius_enabled() const override;
  bool trade_subscribed(const std::string& mint) const override;

  // Installs the watchlist's marks (once, at assembly).
  void set_priority_marks(PriorityReviewMarks* marks) { marks_.store(marks); }
  // Gives writable access to the market even from a const adapter, past the `EngineMarket`
  // interface. Callers must follow the market's own locking rules, such as holding `lock` around
  // `_locked` methods.
  LiveMarket& market() const { return market_; }

 private:
  LiveMarket& market_;
  // Atomic because it is set from the assembly and read through `priority_marks` by whichever
  // thread asks. Only the pointer is covered: the marks object needs its own locking and must
  // outlive its use here.
  std::atomic<PriorityReviewMarks*> marks_{nullptr};
};

}  // namespace tavrin
