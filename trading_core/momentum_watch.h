// The momentum watch: an optional attention book that flags tokens showing developing
// momentum (a recent price gain on accepted quotes, a buy-heavy measured trade flow and some
// measured volume) before or apart from the selected strategy. It only informs: it never
// changes a setup, never admits or refuses an entry and never subscribes to market data.
// The engine feeds it once per watched token; the dashboard shows its rows.
//
// Bounds: at most 512 tracks, 100 rows, 256 points per track, points no older than 120 s;
// a track not seen for 300 s is dropped.
//
// Thread-safety: `MomentumWatch` is thread-safe; one re-entrant lock guards its scope, tracks
// and rows; `snapshot` returns copies. The tokens and points handed in are copies the caller
// made under the market lock. `evaluate_attention` is pure.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

class SharedSettings;

struct WatchPolicy {
  double gain_pct = 0.4;             // least price gain, in percent
  double buy_share = 0.6;            // least share of buys
  int64_t min_trades_1m = 6;
  int64_t min_trades_5m = 12;
  int64_t min_span_ms = 20000;       // least span of a look-back's observations
  int64_t window_ms = 120000;        // longest look-back
  int64_t quote_age_ms = 15000;      // oldest quote that counts as fresh
  int64_t cooling_ms = 60000;        // how long a faded or stale row stays visible
  int64_t alert_cooldown_ms = 300000;
  std::size_t max_tracks = 512;
  std::size_t max_rows = 100;
};

inline constexpr std::size_t WATCH_MAX_POINTS = 256;

// {`matches`, `reason`, `evidence`}.
struct AttentionFinding {
  bool matches = false;
  std::string reason;
  Json evidence = Json::object();
};

// A finite real, or nothing; true and false are not numbers here.
std::optional<double> numeric(const Json& value);

// Whether the token shows developing momentum over `history` (accepted price points, oldest
// first; points older than the window are not read, so the list may be long).
AttentionFinding evaluate_attention(const TokenRecord& token, std::span<const PricePoint> history, int64_t now_ms,
                                    const WatchPolicy& policy = WatchPolicy{});

// The settings the book reads: the scope (account, primary strategy, discovery market-cap
// bounds). Built once per scan by the caller.
struct WatchSettings {
  std::string account = "paper";
  std::string primary_strategy;
  Json discovery_min_market_cap;  // as stored (null when absent)
  Json discovery_max_market_cap;

  static WatchSettings from_settings(const SharedSettings& settings);
  static WatchSettings from_record(const Json& settings);
  bool operator==(const WatchSettings&) const = default;
};

// What `update` is told about the token beyond its record.
struct WatchContext {
  bool eligible = true;    // in the discovery scope
  bool held = false;       // the account holds it
  bool reviewing = false;  // an entry review of it is under way
};

// What `evaluate_attention` found, in numbers; the reason text and the evidence mapping are
// only made from it when someone reads them (most tokens of a scan match nothing and have no
// row, so their texts would be thrown away).
struct AttentionReading {
  enum class Stage { NoQuote, Building, Judged };
  Stage stage = Stage::NoQuote;
  std::size_t observations = 0;
  double span_ms = 0.0;
  double lookback_seconds = 0.0;
  double quote_at = 0.0;
  // Judged only.
  double gain_pct = 0.0;
  double buy_share = 0.0;
  std::optional<double> buys;
  std::optional<double> sells;
  double trades = 0.0;
  bool one_minute_flow = true;  // else the five-minute counts
  bool observed_volume = false;
  bool reported_volume = false;
  bool gain_low = false;
  bool falling = false;
  bool flow_short = false;
  bool volume_missing = false;

  bool matches() const { return stage == Stage::Judged && !gain_low && !falling && !flow_short && !volume_missing; }
  std::string reason(const WatchPolicy& policy) const;
  Json evidence() const;
};

class MomentumWatch {
 public:
  explicit MomentumWatch(WatchPolicy policy = WatchPolicy{});
  MomentumWatch(const MomentumWatch&) = delete;
  MomentumWatch& operator=(const MomentumWatch&) = delete;

  const WatchPolicy& policy() const { return policy_; }

  // Resets the book when the scope changed.
  void sync(const WatchSettings& settings);
  // Feeds one token; returns a momentum alert {`mint`, `account`, `strategy`,
  // `attention_only`, `reason`, `evidence`, `entry_confirmed`} when an attention episode
  // starts (at most one per token per 300 s), else nothing. `setup` is the token's strategy
  // setup (null when none).
  std::optional<Json> update(const TokenRecord& token, std::span<const PricePoint> history, const Json& setup,
                             const WatchSettings& settings, int64_t now_ms, const WatchContext& context = {});
  // The visible attention rows of the scope, newest first (copies).
  std::vector<Json> snapshot(const std::string& account, const std::string& strategy, int64_t now_ms);
  // Clears the rows of the scope; returns their mints (empty for another scope).
  std::set<std::string> clear(const std::string& account, const std::string& strategy);

 private:
  struct Track {
    std::vector<std::pair<int64_t, double>> points;  // (quote time ms, accepted price), by time
    bool active = false;
    std::optional<int64_t> last_alert;
    bool cleared = false;
    int64_t seen_at = 0;
  };
  // One attention row; shown as JSON by `snapshot` (fields in the order `to_json` writes).
  struct Row {
    std::string mint;  // empty until the row is first filled
    int64_t priority_since = 0;
    std::string account;
    std::string strategy;
    std::string symbol;
    bool cooling = false;
    std::string priority_state;
    std::string watch_reason;
    std::string priority_reason;
    std::string entry_reason;
    bool entry_confirmed = false;
    AttentionReading evidence;
    int64_t updated_at = 0;
    std::optional<int64_t> quote_at;
    std::optional<int64_t> faded_at;

    Json to_json() const;
  };
  // Mappings by mint kept in recency order (oldest first).
  template <class Value>
  struct RecencyMap {
    std::list<std::pair<std::string, Value>> order;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, Value>>::iterator> index;

    Value* find(const std::string& mint);
    Value& touch(const std::string& mint);  // finds or makes, then moves to the newest end
    void erase(const std::string& mint);
    void clear();
    std::size_t size() const { return order.size(); }
  };

  void sync_locked(const WatchSettings& settings);
  void bound_locked(int64_t now_ms);
  void forget_locked(const std::string& mint);

  const WatchPolicy policy_;

  // State below is guarded by `lock_`.
  std::recursive_mutex lock_;
  std::optional<WatchSettings> scope_;
  RecencyMap<Track> tracks_;
  RecencyMap<Row> rows_;
  // Work buffers of `update`, kept between calls so a scan allocates nothing for them.
  struct Scratch {
    std::vector<std::pair<double, double>> points;
    std::vector<std::pair<double, double>> merged;
  } scratch_;
};

// The dashboard's watch rows: the attention rows of the scope whose mint is not held,
// refreshed from their token records (`tokens`: mint -> record JSON), watching rows before
// cooling rows, each group newest `priority_since` first. `strategy_rows` come first.
std::vector<Json> merge_priority_rows(const std::vector<Json>& strategy_rows, const std::vector<Json>& attention_rows,
                                      const std::unordered_map<std::string, Json>& tokens, const std::string& account,
                                      const std::string& strategy, const std::set<std::string>& held);

}  // namespace tavrin
