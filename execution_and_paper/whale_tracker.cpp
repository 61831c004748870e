/*
 * Follows a list of Solana wallets, reports the swaps they make and checks which of the swapped
 * tokens they still hold. One thread reads new signatures for each wallet, turns transactions into
 * events through parse_swap and moves the wallet's cursor forward. A second thread compares token
 * balances with the mints seen in those events. Both work on the records guarded by `lock_`, but
 * make their RPC calls without it and then confirm that the record is still the tracked one before
 * writing. `thread_lock_` guards the thread handles and the stop flag. Wallets, cursors and events
 * are saved so that tracking resumes after a restart.
 */
#include "execution_and_paper/whale_tracker.h"

#include <pthread.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "execution_and_paper/exact_amounts.h"
#include "market_data/live_market.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "platform/solana.h"
#include "platform/state_json.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

constexpr std::string_view WHALE_BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
// Token accounts are queried by owning program, so a wallet's holdings are complete only after
// asking for both.
constexpr const char* WHALE_TOKEN_PROGRAMS[] = {"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA",
                                          "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb"};
constexpr const char* STABLE_BASIS = "Stablecoin consideration (USD approximation)";
constexpr const char* SOL_BASIS = "Estimated from net SOL balance and current SOL/USD; rent can affect this estimate";
constexpr const char* NO_BASIS = "Unavailable";
constexpr const char* CLASSIFICATION = "Swap inferred from signed transaction logs and wallet balance changes";
constexpr const char* WAITING_STATUS = "Waiting for market scan; existing history will be baselined";
constexpr const char* TRACKING_STATUS = "Tracking new confirmed swaps";
constexpr const char* DELAYED_STATUS = "RPC delayed / unavailable · ";
constexpr const char* INVALID_ADDRESS = "Enter a valid 32-byte Solana wallet address";
constexpr const char* TOO_MANY = "Track at most 10 wallets per client";
// The 1000 in this text is MAX_PAGES times SIGNATURE_PAGE, 10 * 100, so it must change along with
// them.
constexpr const char* HISTORY_GAP = "History gap exceeds 1000 signatures; use a higher-capacity RPC and re-add wallet";
constexpr std::size_t LABEL_LIMIT = 80;
constexpr int SIGNATURE_PAGE = 100;
constexpr int MAX_PAGES = 10;
// snapshot() reports this interval to clients as a literal 5, which has to be kept equal.
constexpr double PASS_SECONDS = 5.0;

bool is_stable(std::string_view mint) { return mint == STABLES[0] || mint == STABLES[1]; }
// Quote mints are what a swap is paid in or pays out. They are never taken as the traded asset.
bool is_quote(std::string_view mint) { return mint == WRAPPED_SOL_MINT || is_stable(mint); }

// The swap instruction pattern of a transaction's logs.
const RE2& swap_pattern() {
  // Built once and shared by later calls. "Instruction: SwapV2" and "Instruction: BuyExactIn"
  // match, but "Instruction: Route" does not, and neither does "Instruction: PreBuy", since buy
  // and sell must start the word.
  static const RE2 pattern(R"((?i)Instruction:\s*(?:\w*swap\w*|buy\w*|sell\w*)\b)", RE2::Quiet);
  return pattern;
}

// Integer text of a JSON integer or integer text; nothing otherwise.
std::optional<std::string> whale_integer(const Json* value) {
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    return value->dump();
  }
  if (value->is_string() && is_integer_text(value->get_ref<const std::string&>())) {
    return value->get<std::string>();
  }
  return std::nullopt;
}

std::optional<int> decimals_of(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) {
    return std::nullopt;
  }
  const int64_t decimals = value->get<int64_t>();
  // The upper bound also limits how many zeros shifted_text can be made to insert.
  if (decimals < 0 || decimals > 30) {
    return std::nullopt;
  }
  return static_cast<int>(decimals);
}

// raw / 10^decimals as exact decimal text ("-12.5", "0.000001").
std::string shifted_text(std::string raw, int decimals) {
  const bool negative = !raw.empty() && raw.front() == '-';
  if (negative || (!raw.empty() && raw.front() == '+')) {
    raw.erase(0, 1);
  }
  if (decimals > 0) {
    if (raw.size() <= static_cast<std::size_t>(decimals)) {
      raw.insert(0, static_cast<std::size_t>(decimals) - raw.size() + 1, '0');
    }
    raw.insert(raw.size() - static_cast<std::size_t>(decimals), ".");
  }
  return (negative ? "-" : "") + raw;
}

// The exact decimal text of a sum whose terms have at most `places` decimals: no exponent, no
// trailing zeros.
std::string exact_text(const DecimalSum& sum, int places) {
  std::string text = shifted_text(sum.scaled(places), places);
  // Zeros are trimmed only behind a decimal point, so "100" with no decimals keeps its value.
  // "12.500000" becomes "12.5", and "0.000000" becomes "0." and then "0".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') {
      text.pop_back();
    }
    if (text.back() == '.') {
      text.pop_back();
    }
  }
  if (text == "-0") {
    text = "0";
  }
  return text;
}

// Per-mint sums of a wallet's token balance entries (before or after), with the largest
// number of decimals met.
struct MintChange {
  DecimalSum change;
  // exact_text needs a scale at least as fine as the finest term added, or digits would be lost.
  int places = 0;
};

// Call it with +1 for balances after and -1 for balances before. Several accounts of one mint add
// up, and entries without a mint, an integer amount or valid decimals are skipped.
void add_balances(std::map<std::string, MintChange>& changes, const Json* entries, const std::string& owner,
                  int sign) {
  if (entries == nullptr || !entries->is_array()) {
    return;
  }
  for (const Json& entry : *entries) {
    if (string_at(entry, "owner") != owner) {
      continue;
    }
    const std::string mint = string_at(entry, "mint");
    const Json* amount = find_member(entry, "uiTokenAmount");
    const std::optional<std::string> raw = whale_integer(find_member(amount, "amount"));
    const std::optional<int> decimals = decimals_of(find_member(amount, "decimals"));
    if (mint.empty() || !raw || !decimals) {
      continue;
    }
    MintChange& change = changes[mint];
    // The scale grows only when the sum has accepted the term.
    if (change.change.add(shifted_text(*raw, *decimals), sign)) {
      change.places = std::max(change.places, *decimals);
    }
  }
}

std::optional<int64_t> lamports_at(const Json* list, std::size_t index) {
  if (list == nullptr || !list->is_array() || index >= list->size() || !(*list)[index].is_number_integer()) {
    return std::nullopt;
  }
  return (*list)[index].get<int64_t>();
}

Json number_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Adapts LiveMarket to the narrow interface the tracker reads. It holds a reference, so the market
// must outlive it.
class LiveMarketWhaleReads final : public WhaleMarket {
 public:
  explicit LiveMarketWhaleReads(LiveMarket& market) : market_(market) {}
  double cached_sol_price_usd() const override { return market_.cached_sol_price_usd(); }
  std::optional<TokenNames> token_names(const std::string& mint) const override {
    // The record belongs to the market's table, so its names are copied out before the lock is
    // released.
    std::lock_guard guard(market_.lock);
    const TokenRecord* record = std::as_const(market_).tokens_locked().find(mint);
    if (record == nullptr) {
      return std::nullopt;
    }
    return TokenNames{record->name.value_or(""), record->symbol.value_or("")};
  }
  Json dexscreener(const std::string& path) override {
    return market_._fetch(market_.dexscreener_url() + path);
  }

 private:
  LiveMarket& market_;
};

}  // namespace

std::unique_ptr<WhaleMarket> whale_market_of(LiveMarket& market) {
  return std::make_unique<LiveMarketWhaleReads>(market);
}

bool valid_address(std::string_view text) {
  // A 32-byte value takes 32 to 44 base58 characters. Length and alphabet are screened first, and
  // the decode then settles whether the text really yields a key.
  if (text.size() < 32 || text.size() > 44 ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return WHALE_BASE58.find(c) != std::string_view::npos; })) {
    return false;
  }
  return solana::pubkey_from_base58(text).has_value();
}

// Returns one event or none. The wallet must have signed a successful transaction, the logs must
// name a swap, exactly one non-quote mint must have changed, and the payment must run opposite to
// it. Plain transfers and airdrops therefore fall out at one of these tests.
std::vector<Json> parse_swap(const Json& tx, const std::string& wallet, const std::string& signature, double sol_usd,
                             const TokenNamesLookup& metadata, int64_t now_ms) {
  if (!tx.is_object()) {
    return {};
  }
  const Json* meta = find_member(tx, "meta");
  if (meta == nullptr || !meta->is_object()) {
    return {};
  }
  if (const Json* err = find_member(*meta, "err"); err != nullptr && !err->is_null()) {
    return {};
  }
  // The wallet must have signed it.
  const Json* keys = find_member(find_member(find_member(tx, "transaction"), "message"), "accountKeys");
  if (keys == nullptr || !keys->is_array()) {
    return {};
  }
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const Json& key = (*keys)[i];
    // Being mentioned is not enough: anyone can send tokens to a wallet, so its signature is what
    // ties the trade to it. The index found here also locates its lamport balances.
    if (key.is_object() && string_at(key, "pubkey") == wallet && true_at(key, "signer")) {
      index = i;
      break;
    }
  }
  if (!index) {
    return {};
  }
  // A swap, buy or sell instruction in the logs.
  const Json* logs = find_member(*meta, "logMessages");
  if (logs == nullptr || !logs->is_array()) {
    return {};
  }
  // The lines are joined with a space so that one search covers them all without gluing the words
  // of neighbouring lines together.
  std::string joined;
  for (const Json& line : *logs) {
    if (line.is_string()) {
      if (!joined.empty()) {
        joined += ' ';
      }
      joined += line.get_ref<const std::string&>();
    }
  }
  if (!RE2::PartialMatch(joined, swap_pattern())) {
    return {};
  }
  // The wallet's token changes, exactly.
  std::map<std::string, MintChange> changes;
  // After minus before, so a positive change means the wallet received the mint.
  add_balances(changes, find_member(*meta, "postTokenBalances"), wallet, 1);
  add_balances(changes, find_member(*meta, "preTokenBalances"), wallet, -1);
  std::string asset;
  for (const auto& [mint, change] : changes) {
    // A mint that nets to zero, such as the middle step of a multi-hop route, is not a traded
    // asset.
    if (is_quote(mint) || change.change.to_double() == 0.0) {
      continue;
    }
    if (!asset.empty()) {
      return {};  // two traded assets
    }
    asset = mint;
  }
  if (asset.empty()) {
    return {};
  }
  const double asset_change = changes[asset].change.to_double();
  const bool buy = asset_change > 0;
  // A buy must cost something and a sell must bring something in. Zero fails in both directions.
  auto flows_expected = [buy](double consideration) { return buy ? consideration < 0 : consideration > 0; };

  std::optional<double> amount_usd;
  std::string basis;
  DecimalSum stables;
  for (const auto& [mint, change] : changes) {
    if (is_stable(mint)) {
      // Stablecoins are added together as equal dollars, so a payment split across the two still
      // gives one amount.
      stables.add(exact_text(change.change, change.places), 1);
    }
  }
  const double stable_change = stables.to_double();
  // Stablecoins are tried first since they need no SOL price. A buy of 300 tokens with a
  // stablecoin change of -150 gives 150 USD and a price of 0.5 USD.
  if (flows_expected(stable_change)) {
    amount_usd = std::fabs(stable_change);
    basis = STABLE_BASIS;
  } else {
    // Otherwise the payment is wrapped plus native SOL, because a swap may use either form or
    // convert between them.
    DecimalSum sol;
    if (auto wrapped = changes.find(WRAPPED_SOL_MINT); wrapped != changes.end()) {
      sol.add(exact_text(wrapped->second.change, wrapped->second.places), 1);
    }
    const std::optional<int64_t> pre = lamports_at(find_member(*meta, "preBalances"), *index);
    const std::optional<int64_t> post = lamports_at(find_member(*meta, "postBalances"), *index);
    if (pre && post) {
      int64_t native = *post - *pre;
      // The first account pays the fee, which is not part of the price. Going from 3,000,000,000
      // to 1,999,995,000 lamports with a fee of 5,000 gives -1,000,000,000, a payment of exactly 1
      // SOL.
      if (*index == 0) {
        const Json* fee = find_member(*meta, "fee");
        if (fee != nullptr && fee->is_number_integer()) {
          native += fee->get<int64_t>();
        }
      }
      sol.add(shifted_text(std::to_string(native), 9), 1);
    }
    const double sol_change = sol.to_double();
    if (!flows_expected(sol_change)) {
      return {};
    }
    // Without a usable SOL price the swap is still reported, with null amount and price instead of
    // a misleading zero.
    if (sol_usd > 0 && std::isfinite(sol_usd)) {
      amount_usd = std::fabs(sol_change) * sol_usd;
      basis = SOL_BASIS;
    } else {
      basis = NO_BASIS;
    }
  }

  const double quantity = std::fabs(asset_change);
  // The lookup may be an empty function, in which case the mint itself ends up as the name and the
  // symbol stays empty.
  std::optional<TokenNames> names = metadata ? metadata(asset) : std::nullopt;
  const std::string symbol = names ? names->symbol : "";
  std::string name = names && !names->name.empty() ? names->name : symbol;
  if (name.empty()) {
    name = asset;
  }
  int64_t timestamp = now_ms;
  if (const Json* block_time = find_member(tx, "blockTime"); block_time != nullptr && block_time->is_number()) {
    // Block time is in seconds while events carry milliseconds. The time of observation stands in
    // when the block has none.
    timestamp = static_cast<int64_t>(std::llround(block_time->get<double>() * 1000.0));
  }
  std::optional<double> price_usd;
  if (amount_usd && quantity > 0) {
    price_usd = *amount_usd / quantity;
  }
  Json event = Json::object();
  // The same transaction yields the same id on a second reading, which lets append_event_locked
  // drop the repeat.
  event["id"] = signature + ":" + asset;
  event["wallet"] = wallet;
  event["signature"] = signature;
  event["mint"] = asset;
  event["name"] = name;
  event["symbol"] = symbol;
  event["quantity"] = quantity;
  event["price_usd"] = number_or_null(price_usd);
  event["amount_usd"] = number_or_null(amount_usd);
  event["price_basis"] = basis;
  event["status"] = buy ? "BUY" : "SELL";
  event["timestamp"] = timestamp;
  event["observed_at"] = now_ms;
  event["classification"] = CLASSIFICATION;
  return {std::move(event)};
}

// ---- records ---------------------------------------------------------------------------------

Json WhaleTracker::Wallet::to_json(bool with_cursor_and_queue) const {
  Json out = Json::object();
  out["label"] = label;
  out["added_at"] = added_at;
  // The cursor and queue go to the saved file but not to snapshots, where clients have no use for
  // them.
  if (with_cursor_and_queue) {
    out["cursor"] = cursor ? Json(*cursor) : Json(nullptr);
    out["queue"] = queue;
  }
  out["status"] = status;
  out["last_checked"] = last_checked;
  // The optional fields are written only once known, so a reader can tell "not checked yet" from
  // an empty result.
  if (tracked_mints) {
    out["tracked_mints"] = *tracked_mints;
  }
  if (open_positions) {
    out["open_positions"] = *open_positions;
  }
  if (positions_verified) {
    out["positions_verified"] = *positions_verified;
  }
  if (positions_checked_at) {
    out["positions_checked_at"] = *positions_checked_at;
  }
  if (positions_error) {
    out["positions_error"] = *positions_error;
  }
  return out;
}

// Reads leniently: a field that is missing or of the wrong type keeps its default, and only a
// non-object loses the whole record. A missing cursor makes the next poll take a new baseline.
std::optional<WhaleTracker::Wallet> WhaleTracker::Wallet::from_json(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  Wallet wallet;
  wallet.label = cut_characters(string_at(value, "label"), LABEL_LIMIT);
  if (const Json* added = find_member(value, "added_at"); added != nullptr && added->is_number()) {
    wallet.added_at = added->get<int64_t>();
  }
  if (const Json* cursor = find_member(value, "cursor"); cursor != nullptr && cursor->is_string()) {
    wallet.cursor = cursor->get<std::string>();
  }
  if (const Json* queue = find_member(value, "queue"); queue != nullptr && queue->is_array()) {
    for (const Json& row : *queue) {
      // Queue rows without a signature are dropped, since polling could neither fetch them nor
      // move the cursor to them.
      if (row.is_object() && find_member(row, "signature") != nullptr && row["signature"].is_string()) {
        wallet.queue.push_back(row);
      }
    }
  }
  wallet.status = string_at(value, "status", WAITING_STATUS);
  if (const Json* checked = find_member(value, "last_checked"); checked != nullptr && checked->is_number()) {
    wallet.last_checked = checked->get<int64_t>();
  }
  if (const Json* mints = find_member(value, "tracked_mints"); mints != nullptr && mints->is_array()) {
    std::vector<std::string> list;
    for (const Json& mint : *mints) {
      if (mint.is_string()) {
        list.push_back(mint.get<std::string>());
      }
    }
    wallet.tracked_mints = std::move(list);
  }
  if (const Json* positions = find_member(value, "open_positions"); positions != nullptr && positions->is_array()) {
    wallet.open_positions = *positions;
  }
  if (const Json* verified = find_member(value, "positions_verified"); verified != nullptr && verified->is_boolean()) {
    wallet.positions_verified = verified->get<bool>();
  }
  if (const Json* at = find_member(value, "positions_checked_at"); at != nullptr && at->is_number()) {
    wallet.positions_checked_at = at->get<int64_t>();
  }
  if (const Json* error = find_member(value, "positions_error"); error != nullptr && error->is_string()) {
    wallet.positions_error = error->get<std::string>();
  }
  return wallet;
}

// ---- the tracker ------------------------------------------------------------------------------

WhaleTracker::WhaleTracker(WhaleTrackerParts parts)
    : clock_(parts.clock),
      storage_(parts.storage),
      rpc_(std::move(parts.rpc)),
      enabled_(std::move(parts.enabled)),
      market_(parts.market) {
  if (!rpc_ || !enabled_) {
    throw std::invalid_argument("The whale tracker needs an RPC call and a session predicate");
  }
  // Loading happens before either thread exists, so the first pass already sees the saved wallets
  // and cursors.
  load();
}

// The handles are moved out under the lock and joined outside it, because a loop must take
// `thread_lock_` to notice the stop. A pass already under way is finished first, so this can wait
// on RPC calls.
WhaleTracker::~WhaleTracker() {
  std::thread balances;
  std::thread tracker;
  {
    std::lock_guard guard(thread_lock_);
    stopping_ = true;
    balances = std::move(balances_);
    tracker = std::move(tracker_);
  }
  wake_.notify_all();
  if (balances.joinable()) {
    balances.join();
  }
  if (tracker.joinable()) {
    tracker.join();
  }
}

void WhaleTracker::load() {
  const Json saved = storage_.load_json(WHALE_TRACKING_FILE, Json(nullptr));
  if (!saved.is_object()) {
    return;
  }
  const Json* wallets = find_member(saved, "wallets");
  const Json* events = find_member(saved, "events");
  if (wallets == nullptr || !wallets->is_object() || (events != nullptr && !events->is_array())) {
    return;  // a malformed file: nothing tracked
  }
  std::lock_guard guard(lock_);
  for (const auto& [address, record] : wallets->items()) {
    // The wallet limit applies to the file as well, and entries beyond it or with invalid
    // addresses are skipped.
    if (wallets_.size() >= MAX_WALLETS || !valid_address(address)) {
      continue;
    }
    if (std::optional<Wallet> wallet = Wallet::from_json(record)) {
      wallets_.emplace_back(address, std::make_shared<Wallet>(std::move(*wallet)));
    }
  }
  if (events != nullptr) {
    for (const Json& event : *events) {
      if (event.is_object() && find_member(event, "id") != nullptr && event["id"].is_string()) {
        // Going through the normal append also rebuilds the id set and applies the event limit.
        append_event_locked(event);
      }
    }
  }
}

// The caller holds `lock_`. The serialized text is kept beside the event so that persist() need
// not serialize the whole history at every save.
void WhaleTracker::append_event_locked(Json event) {
  std::string id = event["id"].get<std::string>();
  if (event_ids_.contains(id)) {
    return;
  }
  std::string text = dump_state_json(event);
  // The id set gets its own copy before the id is moved into the stored event on the next line.
  event_ids_.insert(id);
  events_.push_back(StoredEvent{std::move(event), std::move(id), std::move(text)});
  while (events_.size() > MAX_EVENTS) {
    // The id leaves together with its event, which keeps the set and the list in step and bounded.
    event_ids_.erase(events_.front().id);
    events_.pop_front();
  }
}

// The shared pointer keeps a record alive after removal. Comparing it later with a new lookup
// shows whether the address was removed, or removed and added again, in between.
WhaleTracker::WalletPtr WhaleTracker::find_locked(const std::string& address) const {
  for (const auto& [tracked, record] : wallets_) {
    if (tracked == address) {
      return record;
    }
  }
  return nullptr;
}

// Returns a copy so that the loops can work through slow RPC calls without holding `lock_`.
std::vector<std::string> WhaleTracker::addresses() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const auto& entry : wallets_) {
    out.push_back(entry.first);
  }
  return out;
}

// Adding a tracked address again changes nothing, not even its label. A new record has no cursor,
// so its first poll sets the baseline.
void WhaleTracker::add(const std::string& address_text, const std::string& label) {
  const std::string address(trim_blanks(address_text));
  if (!valid_address(address)) {
    throw ValueError(INVALID_ADDRESS);
  }
  std::lock_guard guard(lock_);
  if (find_locked(address)) {
    return;
  }
  if (wallets_.size() >= MAX_WALLETS) {
    throw ValueError(TOO_MANY);
  }
  auto wallet = std::make_shared<Wallet>();
  wallet->label = cut_characters(trim_blanks(label), LABEL_LIMIT);
  wallet->added_at = clock_.now_ms();
  wallet->status = WAITING_STATUS;
  wallets_.emplace_back(address, std::move(wallet));
  persist();
}

void WhaleTracker::remove(const std::string& address_text) {
  const std::string address(trim_blanks(address_text));
  std::lock_guard guard(lock_);
  // Events already reported for the wallet stay in the history. A poll in progress finds the
  // record gone and discards its result.
  wallets_.erase(std::remove_if(wallets_.begin(), wallets_.end(),
                                [&address](const auto& entry) { return entry.first == address; }),
                 wallets_.end());
  persist();
}

void WhaleTracker::persist() {
  std::lock_guard guard(lock_);  // re-entrant: the callers hold it already
  Json wallets = Json::object();
  for (const auto& [address, record] : wallets_) {
    wallets[address] = record->to_json(true);
  }
  // The written form of {"wallets": ..., "events": [...]}, the events from their kept texts.
  std::string& text = file_text_;
  text.clear();
  text += "{\"wallets\":";
  append_state_json(text, wallets);
  // The 16 covers the 13 characters of the events key and the closing brackets, and each event
  // gets one more for its comma.
  std::size_t size = text.size() + 16;
  for (const StoredEvent& stored : events_) {
    size += stored.text.size() + 1;
  }
  text.reserve(size);
  text += ",\"events\":[";
  bool first = true;
  for (const StoredEvent& stored : events_) {
    if (!first) {
      text += ',';
    }
    first = false;
    text += stored.text;
  }
  text += "]}";
  storage_.save_json_text(WHALE_TRACKING_FILE, text);
}

Json WhaleTracker::snapshot() const {
  // The session predicate is asked before `lock_` is taken, so outside code never runs while the
  // tracker is locked.
  const bool running = enabled_();
  const int64_t now = clock_.now_ms();
  std::lock_guard guard(lock_);
  Json wallets = Json::array();
  bool verified = true;
  bool any_open = false;
  Json positions = Json::array();
  for (const auto& [address, record] : wallets_) {
    Json row = Json::object();
    row["address"] = address;
    const Json fields = record->to_json(false);
    for (const auto& [key, value] : fields.items()) {
      row[key] = value;
    }
    wallets.push_back(std::move(row));
    // A check counts while it succeeded and is no older than VERIFIED_WITHIN_MS. An old success
    // goes stale even if the balance thread has stopped.
    const bool fresh = record->positions_verified.value_or(false) && record->positions_checked_at &&
                       now - *record->positions_checked_at <= VERIFIED_WITHIN_MS;
    verified = verified && fresh;
    if (record->open_positions) {
      for (const Json& position : *record->open_positions) {
        Json entry = Json::object();
        entry["wallet"] = address;
        for (auto& [key, value] : position.items()) {
          entry[key] = value;
        }
        positions.push_back(std::move(entry));
        any_open = true;
      }
    }
  }
  Json events = Json::array();
  // Newest first: with three events stored, indexes 2, 1 and 0 are read.
  for (std::size_t shown = 0; shown < SNAPSHOT_EVENTS && shown < events_.size(); ++shown) {
    events.push_back(events_[events_.size() - 1 - shown].event);
  }
  Json out = Json::object();
  out["wallets"] = std::move(wallets);
  out["events"] = std::move(events);
  out["running"] = running;
  out["interval_seconds"] = 5;
  out["positions_verified"] = verified;
  // One unverified wallet makes the whole answer unknown, hence null and not false. With no
  // wallets tracked the result is verified and false.
  out["position_open"] = verified ? Json(any_open) : Json(nullptr);
  out["open_positions"] = verified ? std::move(positions) : Json::array();
  out["position_status"] = verified ? "confirmed" : "unavailable / checking";
  return out;
}

std::optional<TokenNames> WhaleTracker::dexscreener_names(const std::string& mint) {
  try {
    const Json reply = market_.dexscreener("/latest/dex/tokens/" + url_encode(mint));
    const Json* pairs = find_member(reply, "pairs");
    if (pairs == nullptr || !pairs->is_array()) {
      return std::nullopt;
    }
    for (const Json& pair : *pairs) {
      const Json* base = find_member(pair, "baseToken");
      // Pairs where the mint is the quote side are passed over, because their base token names
      // describe something else.
      if (base != nullptr && string_at(*base, "address") == mint) {
        return TokenNames{string_at(*base, "name"), string_at(*base, "symbol")};
      }
    }
  } catch (const std::exception&) {
    // A failed lookup leaves the event as it is.
  }
  return std::nullopt;
}

// Works on a copy of the record and writes it back at the end. A cursor that is absent means no
// baseline yet, whereas an empty one means the wallet had no history when the baseline was taken.
// An exception discards the copy, so the saved cursor and queue stay put and the next pass retries
// the same rows.
void WhaleTracker::poll_wallet(const std::string& address) {
  WalletPtr record;
  Wallet copy;
  {
    std::lock_guard guard(lock_);
    record = find_locked(address);
    if (!record) {
      return;
    }
    copy = *record;
  }
  const Json confirmed_only{{"commitment", "confirmed"}};
  if (!copy.cursor) {
    // The baseline: history before it is never reported.
    const Json page = rpc_("getSignaturesForAddress", Json::array({address, Json{{"limit", 1}, {"commitment", "confirmed"}}}));
    if (!page.is_array()) {
      throw ValueError("Invalid signature response");
    }
    copy.cursor = page.empty() ? std::string() : string_at(page.front(), "signature");
    copy.queue.clear();
  } else {
    // New signatures are fetched only once the queue has drained, since the cursor still trails
    // the rows waiting in it.
    if (copy.queue.empty()) {
      std::vector<Json> rows;  // newest first
      bool reached = false;
      for (int pages = 0; pages < MAX_PAGES; ++pages) {
        Json options{{"limit", SIGNATURE_PAGE}, {"commitment", "confirmed"}};
        // `until` stops the listing at the last handled signature. With an empty baseline there is
        // no such point, and the listing runs to the start of the history.
        if (!copy.cursor->empty()) {
          options["until"] = *copy.cursor;
        }
        if (!rows.empty()) {
          // Pages run from new to old, so the next one begins below the oldest row so far.
          options["before"] = string_at(rows.back(), "signature");
        }
        const Json page = rpc_("getSignaturesForAddress", Json::array({address, options}));
        if (!page.is_array()) {
          throw ValueError("Invalid signature response");
        }
        for (const Json& row : page) {
          const std::string signature = string_at(row, "signature");
          if (signature.empty()) {
            continue;
          }
          rows.push_back(Json{{"signature", signature}, {"err", member_or_null(row, "err")}});
        }
        // A short page means the listing reached its end.
        if (page.size() < static_cast<std::size_t>(SIGNATURE_PAGE)) {
          reached = true;
          break;
        }
      }
      // Continuing with a partial list would silently skip the older swaps, so the pass fails and
      // the cursor does not move.
      if (!reached) {
        throw ValueError(HISTORY_GAP);
      }
      // Reversed to oldest first, so the cursor can advance row by row without passing over
      // anything unhandled.
      copy.queue.assign(rows.rbegin(), rows.rend());
    }
    const TokenNamesLookup names = [this](const std::string& mint) { return market_.token_names(mint); };
    // The cap keeps one busy wallet from holding up the others; what remains in the queue waits
    // for later passes.
    for (std::size_t handled = 0; handled < ROWS_PER_PASS && !copy.queue.empty(); ++handled) {
      const Json row = copy.queue.front();
      const std::string signature = string_at(row, "signature");
      // The listing already says that this transaction failed, so it is passed without fetching
      // it.
      if (!member_or_null(row, "err").is_null()) {
        copy.queue.erase(copy.queue.begin());
        copy.cursor = signature;
        continue;
      }
      const Json tx = rpc_("getTransaction",
                           Json::array({signature, Json{{"encoding", "jsonParsed"},
                                                        {"commitment", "confirmed"},
                                                        {"maxSupportedTransactionVersion", 0}}}));
      if (tx.is_null()) {
        break;  // not yet available: it stays first for the next pass
      }
      std::vector<Json> events = parse_swap(tx, address, signature, market_.cached_sol_price_usd(), names,
                                            clock_.now_ms());
      for (Json& event : events) {
        // The extra lookup is made only for tokens the market does not know, and before the lock
        // is taken because it goes over the network.
        if (event["symbol"].get_ref<const std::string&>().empty()) {
          if (std::optional<TokenNames> found = dexscreener_names(event["mint"].get<std::string>())) {
            const std::string name = !found->name.empty() ? found->name : found->symbol;
            if (!name.empty()) {
              event["name"] = name;
            }
            event["symbol"] = found->symbol;
          }
        }
      }
      {
        std::lock_guard guard(lock_);
        if (find_locked(address) != record) {
          return;  // removed (or removed and added again) meanwhile: nothing of this pass stays
        }
        for (Json& event : events) {
          // Events become visible here, ahead of the cursor, which is stored at the end of the
          // pass. If a later row throws, these rows are read again and their ids keep the events
          // from appearing twice.
          append_event_locked(std::move(event));
        }
      }
      copy.queue.erase(copy.queue.begin());
      copy.cursor = signature;
    }
  }
  copy.status = copy.queue.empty() ? std::string(TRACKING_STATUS)
                                   : "Catching up · " + std::to_string(copy.queue.size()) + " transactions pending";
  copy.last_checked = clock_.now_ms();
  std::lock_guard guard(lock_);
  if (find_locked(address) != record) {
    return;
  }
  // The reconciliation's fields stay as the balance thread left them.
  record->label = copy.label;
  record->added_at = copy.added_at;
  record->cursor = copy.cursor;
  record->queue = std::move(copy.queue);
  record->status = copy.status;
  record->last_checked = copy.last_checked;
  persist();
}

// Keeps one wallet's failure from ending the pass for the others. The status shows the kind of
// error, and `last_checked` keeps the time of the last successful poll.
void WhaleTracker::poll_wallet_reported(const std::string& address) {
  try {
    poll_wallet(address);
  } catch (const std::exception& failure) {
    std::lock_guard guard(lock_);
    if (WalletPtr record = find_locked(address)) {
      record->status = DELAYED_STATUS + kind_name_of(failure);
    }
  }
}

void WhaleTracker::reconcile_positions(const std::string& address) {
  WalletPtr record;
  std::vector<std::string> mints;
  {
    std::lock_guard guard(lock_);
    record = find_locked(address);
    if (!record) {
      return;
    }
    // Earlier mints are merged with those of the stored events, since events drop out of the
    // bounded history while the position may still be open. The set also removes duplicates and
    // fixes the order.
    std::set<std::string> tracked;
    if (record->tracked_mints) {
      tracked.insert(record->tracked_mints->begin(), record->tracked_mints->end());
    }
    for (const StoredEvent& stored : events_) {
      const Json& event = stored.event;
      if (string_at(event, "wallet") == address) {
        const std::string mint = string_at(event, "mint");
        if (!mint.empty() && !is_quote(mint)) {
          tracked.insert(mint);
        }
      }
    }
    mints.assign(tracked.begin(), tracked.end());
    // Stored before the RPC calls, so newly seen mints are kept even when the balance check fails.
    record->tracked_mints = mints;
  }
  try {
    std::map<std::string, MintChange> balances;
    for (const char* program : WHALE_TOKEN_PROGRAMS) {
      const Json reply = rpc_("getTokenAccountsByOwner",
                              Json::array({address, Json{{"programId", program}},
                                           Json{{"encoding", "jsonParsed"}, {"commitment", "confirmed"}}}));
      const Json* value = find_member(reply, "value");
      // One bad reply fails the whole check. Going on with one program's balances could show an
      // open position as closed.
      if (!reply.is_object() || value == nullptr || !value->is_array()) {
        throw ValueError("Invalid token balance response");
      }
      for (const Json& account : *value) {
        const Json* info =
            find_member(find_member(find_member(find_member(account, "account"), "data"), "parsed"), "info");
        const std::string mint = string_at(info == nullptr ? Json() : *info, "mint");
        if (mint.empty()) {
          continue;
        }
        const Json* amount = find_member(info, "tokenAmount");
        const std::optional<std::string> raw = whale_integer(find_member(amount, "amount"));
        const std::optional<int> decimals = decimals_of(find_member(amount, "decimals"));
        if (!raw || !decimals || raw->front() == '-') {
          // Skipping an unreadable amount would understate the holding, so the check is abandoned
          // instead.
          throw ValueError("Invalid token balance");
        }
        // A wallet may hold several accounts of one mint; their balances form a single position.
        MintChange& balance = balances[mint];
        balance.change.add(shifted_text(*raw, *decimals), 1);
        balance.places = std::max(balance.places, *decimals);
      }
    }
    Json positions = Json::array();
    // Only tracked mints are reported, so other tokens the wallet happens to hold do not appear as
    // positions.
    for (const std::string& mint : mints) {
      auto found = balances.find(mint);
      if (found == balances.end() || found->second.change.to_double() <= 0) {
        continue;
      }
      positions.push_back(Json{{"mint", mint},
                               {"quantity", exact_text(found->second.change, found->second.places)},
                               {"position_open", true}});
    }
    // The result and its flags change under one lock, so a snapshot cannot pair new positions with
    // an old verdict.
    std::lock_guard guard(lock_);
    if (find_locked(address) == record) {
      record->open_positions = std::move(positions);
      record->positions_verified = true;
      record->positions_checked_at = clock_.now_ms();
      record->positions_error = std::string();
    }
  } catch (const std::exception& failure) {
    std::lock_guard guard(lock_);
    if (find_locked(address) == record) {
      // The last good positions stay in the record, but snapshot() withholds them from its
      // combined list while this flag is false.
      record->positions_verified = false;
      record->positions_error = kind_name_of(failure);
    }
  }
}

// ---- threads ----------------------------------------------------------------------------------

bool WhaleTracker::wait_for_stop(double seconds) {
  std::unique_lock guard(thread_lock_);
  // Returns true when stopping and false when the time runs out. The predicate covers spurious
  // wake-ups and a stop requested before the wait began.
  return wake_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

// Can be called repeatedly: a running loop is left alone and one that ended is started again.
// After the destructor has set the stop flag it does nothing.
void WhaleTracker::start() {
  std::lock_guard guard(thread_lock_);
  if (stopping_) {
    return;
  }
  if (!balances_alive_.load()) {
    if (balances_.joinable()) {
      // Assigning to a thread object that is still joinable would terminate the program.
      balances_.join();  // it ended; its handle is collected before a new one starts
    }
    // Set before the thread is created. Set afterwards, it could overwrite the false of a loop
    // that ended at once and block any restart.
    balances_alive_.store(true);
    balances_ = std::thread([this] { balance_loop(); });
    pthread_setname_np(balances_.native_handle(), "tavrin-whale-ba");  // "tavrin-whale-balances", cut to the OS limit
  }
  if (!tracker_alive_.load()) {
    if (tracker_.joinable()) {
      tracker_.join();
    }
    tracker_alive_.store(true);
    tracker_ = std::thread([this] { swap_loop(); });
    pthread_setname_np(tracker_.native_handle(), "tavrin-whale-tr");  // "tavrin-whale-tracker", cut to the OS limit
  }
}

// Runs whether or not the session is enabled, so positions stay verified while swap polling is
// paused.
void WhaleTracker::balance_loop() {
  try {
    for (;;) {
      const double began = clock_.monotonic();
      for (const std::string& address : addresses()) {
        reconcile_positions(address);
      }
      const double took = clock_.monotonic() - began;
      // The time spent is taken off the wait: a pass of 1.5 seconds waits 3.5. One longer than the
      // interval still pauses for 0.1 seconds, so slow replies do not turn into a busy loop.
      if (wait_for_stop(std::max(0.1, PASS_SECONDS - took))) {
        break;
      }
    }
  } catch (...) {
    // The thread ends; the next `start` begins a new one.
  }
  // Comes after the loop's last use of `thread_lock_`, which lets start() join the thread while
  // holding that lock.
  balances_alive_.store(false);
}

void WhaleTracker::swap_loop() {
  try {
    for (;;) {
      if (enabled_()) {
        for (const std::string& address : addresses()) {
          // Asked again before each wallet, so ending the session takes effect without finishing
          // the list.
          if (!enabled_()) {
            break;
          }
          poll_wallet_reported(address);
        }
      }
      // Waits the full interval after the work, even when disabled, so a session that begins is
      // noticed within about five seconds.
      if (wait_for_stop(PASS_SECONDS)) {
        break;
      }
    }
  } catch (...) {
    // The thread ends; the next `start` begins a new one.
  }
  tracker_alive_.store(false);
}

}  // namespace tavrin
