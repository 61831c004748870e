// `PaperMarket`: the paper account on real quotes. Entries (`open`, with its gates in order),
// exits (`close`, full and partial), the exit monitor "real-market-paper" (`tick` about once
// a second), the level sync from the settings and the paper wallet file.
//
// Fills are simulated by the fill model (`PaperPricing`) from validated, fresh quotes of the
// market service; nothing here signs or sends a transaction.
//
// Booking is all-or-nothing. An entry or exit first writes the wallet file holding the new
// account together with the journal row it owes (`pending_journal`), then appends the row,
// then books memory; the journaled row stays in the wallet until the next wallet write. A
// failed journal append puts the old wallet back byte for byte and leaves memory untouched,
// so the caller's error means nothing happened; a process killed between the steps finds the pending row at restore
// and appends it unless the journal already has it (matched by the row's `fill_id`), so a
// position is either held with no CLOSE row, or closed with its one CLOSE row and its cash.
//
// Thread-safety: `lock_` (the paper lock, re-entrant) is taken first, then the account
// holder's lock; `open`, `close`, `sync_take_profit` and `tick` hold both (a pass holds the
// paper lock throughout and the holder's lock for each booking and the final re-mark).
// Inside them, briefly: the market service's lock (token copies), the buy pause's lock, the
// fill model's lock, the storage lock and the collaborators' own locks. Events are emitted
// with these locks held; the event function must not wait on the paper lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "execution_and_paper/city.h"
#include "execution_and_paper/paper_pricing.h"
#include "execution_and_paper/quote_audit.h"
#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "platform/runtime.h"
#include "trading_core/entry_gate.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"
#include "trading_core/token_record.h"

namespace tavrin {

class LiveMarket;

inline constexpr const char* PAPER_WALLET_FILE = "solana_paper_wallet.json";
inline constexpr const char* PAPER_ENTRY_TIMES_FILE = "paper_entry_times.json";

// The event function: (kind, message, symbol, bot, extra). Never fails its caller.
using PaperEventFn = std::function<void(const std::string& kind, const std::string& message,
                                        const std::string& symbol, const std::string& bot, const Json& extra)>;

// What the paper market reads of the market service.
class PaperMarketData {
 public:
  virtual ~PaperMarketData() = default;
  // A copy of the registry record, taken under the market service's lock.
  virtual std::optional<TokenRecord> token_copy(const std::string& mint) = 0;
  // The mint's accepted price points, oldest first.
  virtual PriceHistory history_for(const std::string& mint) = 0;
};

// The market service itself as the paper market's data.
class LiveMarketData final : public PaperMarketData {
 public:
  explicit LiveMarketData(LiveMarket& market) : market_(market) {}
  std::optional<TokenRecord> token_copy(const std::string& mint) override;
  PriceHistory history_for(const std::string& mint) override;

 private:
  LiveMarket& market_;
};

// The entry team's inputs for an automatic paper entry.
struct PaperTeamRequest {
  std::string mint;
  Json settings;
  double cash = 0.0;
  double equity = 0.0;
  std::vector<std::string> held;
  double daily_loss = 0.0;
  Json pricing;  // {cost, quantity, fill_price, fee, proceeds, stop_budget}
  std::vector<Json> holdings;  // each held position's {symbol, entry, quantity}
  Json correlation;  // the decision's room_work_id
  Json route;        // the decision's room_route
};

// The checks and records the paper market asks of other components: the rotation rule, the
// quality check, the final entry gate, the entry team, the exit intent and calibration
// records, the position review with its exit memory and the trade recorder. The assembly
// binds them to the real components; every method must be answered (nothing passes by
// default).
class PaperCollaborators {
 public:
  virtual ~PaperCollaborators() = default;
  // Why the mint may not be entered now on `entry_brain`, or nothing.
  virtual std::optional<std::string> rotation_block(const Json& settings, const std::string& mint,
                                                    const Json& entry_brain) = 0;
  // Drops the paper account's rotation cache after a journaled fill.
  virtual void rotation_invalidate() = 0;
  // The market service's execution-eligibility check on a token copy: a reason, or nothing.
  virtual std::optional<std::string> quality_problem(TokenRecord& token) = 0;
  // The final read-only veto of an automatic buy.
  virtual EntryGateResult entry_gate(const std::string& mint, const Json& approval, int64_t now_ms) = 0;
  // The entry team's unanimous review: its correlation id, or ValueError with the refusal.
  virtual std::string team_review(const PaperTeamRequest& request) = 0;
  // The exit intent record; never fails.
  virtual void record_exit(const std::string& mint, const std::string& reason, double quantity,
                           double estimated_proceeds) noexcept = 0;
  // Calibration of a finished automatic trade: {strategy, raw_probability, pnl, trade_id,
  // entry_features, return_fraction, reason}; swallows its own failures.
  virtual void record_outcome(const Json& outcome) noexcept = 0;
  // The position review's report (a mapping with at least `reason` and `status`).
  virtual Json position_review(const Json& position, const TokenRecord& token, const PriceHistory& history,
                               double net_return, int64_t entry_ms) = 0;
  // Forgets the exit memory of a finished trade; may raise.
  virtual void forget(const std::string& trade_id) = 0;
  // Hands a held position to the trade recorder; may raise (ignored).
  virtual void capture(const Position& position) = 0;
};

// The storage guard every caller's entry goes through: it may refuse with an error before
// the entry runs. Installed by the storage maintenance; none lets every entry through.
using PaperEntryGuard = std::function<void()>;

// What `close_many` did with one mint: its sale's result (as `close` returns it), nothing
// when nothing was sold, or the refusal or failure text.
struct PaperCloseOutcome {
  std::string mint;
  std::optional<Json> result;
  std::optional<std::string> error;
};

struct PaperMarketOptions {
  PaperPricingOptions pricing;  // the fill model's worker
  bool spawn_monitor = true;    // false: `start` marks the monitor running without a thread
};

class PaperMarket {
 public:
  PaperMarket(TavrinCity& city, PaperMarketData& market, SettingsGetter settings_getter, PaperEventFn event,
              PaperCollaborators& collaborators, Storage& storage, const Runtime& runtime, QuoteBudget& budget,
              PaperMarketOptions options = {});
  ~PaperMarket();
  PaperMarket(const PaperMarket&) = delete;
  PaperMarket& operator=(const PaperMarket&) = delete;

  // Writes the wallet file from the holder and the day fields. Both locks held by the caller
  // or taken here.
  void persist();

  // Re-derives every position's stop and target from the settings (the live ones when
  // null); true when anything changed. ValueError on invalid fractions.
  bool sync_take_profit(const Json* settings = nullptr, bool persist = false);

  // Opens a paper position. `decision` is the reviewed decision mapping (a manual entry
  // passes {symbol, strategy "manual"}); `settings` the settings the review used. Every
  // refusal is a ValueError carrying the user-facing text, with nothing booked. The entry
  // guard runs first.
  Position open(Json& decision, const Json& settings, std::optional<double> manual_amount = std::nullopt);
  // The hook slot of the storage guard.
  void set_entry_guard(PaperEntryGuard guard);

  // The entry's cost check: {initial_mark_loss_pct, immediate_exit_loss_pct, stop_budget_pct}.
  static Json validate_paper_entry_cost(double cost, double initial_mark_pnl, std::optional<double> estimated_exit,
                                        double stop_budget);

  // Sells all or part of a held position; null when nothing was sold.
  std::optional<Json> close(const std::string& mint, const std::string& reason = "MANUAL",
                            std::optional<double> amount_usd = std::nullopt,
                            std::optional<double> sell_fraction = std::nullopt,
                            std::optional<std::string> expected_trade_id = std::nullopt,
                            const Json* exit_preview = nullptr);

  // Sells every named position whole, as `close` would one by one, but books all the sales
  // with one wallet write and one journal write. A mint whose sale is refused keeps its
  // position and gets its refusal; a failed write sells nothing and every sale gets the
  // failure, the account and both files staying as they were.
  std::vector<PaperCloseOutcome> close_many(const std::vector<std::string>& mints, const std::string& reason);

  // One monitor pass.
  void tick();
  // Starts the fill model's worker, then the monitor; only the first call does anything.
  void start();
  // Ends the monitor (the paper reset does this for the market it replaces).
  void stop_monitor();
  // Started and not ended by `stop_monitor` since.
  bool running() const { return running_.load(); }
  std::atomic<bool> services_paused{false};
  // The paper lock, for callers that must hold it around several steps (the agents' pause
  // takes the engine's entry lock and then this one).
  std::recursive_mutex& lock() const { return lock_; }

  PaperPricing& fill_model() { return fill_model_; }
  // Copies under the paper lock.
  std::map<std::string, double> last_auto_entry() const;
  std::string day() const;
  double day_equity() const;
  double start_equity() const;
  // Runs `step(state)` on the paper account while holding the paper lock, then the account
  // holder's lock; the step must not take the engine's entry lock.
  template <class Step>
  auto with_account(Step&& step) const {
    std::lock_guard paper(lock_);
    std::lock_guard holder(city_.lock());
    return std::forward<Step>(step)(static_cast<const CityState&>(city_.state));
  }

 private:
  struct Booking;
  // A priced sale of one position, ready to be booked.
  struct Sale {
    std::string mint;
    std::string reason;
    std::string trade_id;
    std::string shown;  // the ticker, else the mint
    bool full = false;
    double net = 0.0;
    double pnl = 0.0;
    double pnl_pct = 0.0;
    double quantity = 0.0;
    double fraction = 0.0;
    double sold_cost = 0.0;
    Json fill;
    Json row;           // the journal row it owes
    Position finished;  // the position as the sale leaves it (set when booked)
  };

  // The settings as one shared copy of this revision: an entry, a sale and each tick read
  // many keys, and copying the whole record for each of them was a large part of their cost.
  std::shared_ptr<const Json> live_settings() const;

  // The account as the wallet file holds it: what `CityState` holds of it, the positions by
  // pointer (into the holder's state, or to changed copies) so that a booking copies only
  // what it changes.
  struct WalletView {
    double cash = 0.0;
    double realized_pnl = 0.0;
    std::vector<const Position*> positions;
    static WalletView of(const CityState& state);
  };
  // The wallet file's content: {cash, realized_pnl, start_equity, day, day_equity,
  // positions, and pending_journal when there is any}, as pieces that reuse the kept text of
  // every position unchanged since the last wallet write.
  std::shared_ptr<const TextPieces> wallet_text_locked(const WalletView& state, const Json& pending);
  void save_wallet_locked(const WalletView& state, const Json& pending);
  // Writes the wallet of `next` with `row` pending, appends the row, and only then lets the
  // caller book memory. Raises with nothing changed when the row cannot be written.
  // `also`: one more state file that goes to the disk in the same write, before the wallet.
  Json commit_locked(const WalletView& next, Json row, const StateText* also = nullptr);
  std::vector<Json> commit_locked(const WalletView& next, std::vector<Json> rows, const StateText* also = nullptr);
  void finish_commit_locked();
  void restore();
  void recover_pending_locked(const Json& pending);

  Position open_locked(Json& decision, const Json& settings, std::optional<double> manual_amount);
  std::optional<Json> close_locked(const std::string& mint, const std::string& reason,
                                   std::optional<double> amount_usd, std::optional<double> sell_fraction,
                                   const std::optional<std::string>& expected_trade_id, const Json* exit_preview);
  // Prices a sale of a held position: nothing when there is nothing to sell; a ValueError
  // when it is refused. Changes only the held position's review fields.
  std::optional<Sale> prepare_sale_locked(const std::string& mint, const std::string& reason,
                                          std::optional<double> amount_usd, std::optional<double> sell_fraction,
                                          const std::optional<std::string>& expected_trade_id, const Json* exit_preview);
  // The sold position as the sale leaves it.
  static void apply_sale(Position& position, const Sale& sale);
  // Books priced sales of distinct held positions together (wallet, journal, then memory);
  // raises with nothing changed when a row cannot be written. Sets each sale's `finished`.
  void book_sales_locked(std::vector<Sale>& sales);
  // After the booking: exit memory, rotation, calibration, the event; returns the result.
  Json finish_sale_locked(const Sale& sale);
  void position_rules_locked(const std::string& mint, const Json& settings);
  bool quote_usable_locked(Position& position, const std::optional<TokenRecord>& token);
  void emit(const std::string& kind, const std::string& message, const std::string& symbol, const Json& extra);
  std::string today() const;
  void monitor_loop();

  TavrinCity& city_;
  PaperMarketData& market_;
  SettingsGetter settings_getter_;
  PaperEventFn event_;
  PaperCollaborators& team_;
  Storage& storage_;
  const Clock& clock_;
  PaperMarketOptions options_;
  PaperPricing fill_model_;

  mutable std::recursive_mutex lock_;  // the paper lock
  // ---- guarded by lock_ ----
  std::map<std::string, double> last_auto_entry_;
  std::string day_;
  double day_equity_ = 0.0;
  double start_equity_ = 0.0;
  PaperEntryGuard entry_guard_;
  bool started_ = false;
  // Each held position as last written to the wallet, with its text, by mint: the wallet is
  // rewritten whole at every booking, and most of its positions have not changed since.
  struct WrittenPosition {
    Position position;
    std::shared_ptr<const std::string> text;  // shared with the wallet's pieces
  };
  std::map<std::string, WrittenPosition> written_positions_;

  std::atomic<bool> running_{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::thread monitor_;
};

}  // namespace tavrin
