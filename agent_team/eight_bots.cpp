/*
 * Decides whether a proposed entry may go ahead by asking a fixed sequence of roles, and records
 * how the decision was reached. BotTeam::entry consults the roles in the order of ROLES, hands
 * each finding to the work route and stops at the first refusal; the setup role has to come first,
 * because its evidence carries the accepted quote that later steps compare with. Rule then judges
 * the collected findings once more, and the quote is checked twice again before the review id is
 * returned. A refusal leaves entry as a ValueError. When the caller brings no route, the rows are
 * gathered in ReviewRows and committed together before the outcome is told.
 */
#include "agent_team/eight_bots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <span>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <spdlog/spdlog.h>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/chart_signals.h"
#include "trading_core/entry_strategies.h"

namespace tavrin {

namespace {

// The value of `key`, or null when absent; a non-finite number reads as null because ledger
// rows refuse them.
Json value_or_null(const Json& mapping, std::string_view key) {
  const Json* value = find_member(mapping, key);
  if (value == nullptr || (value->is_number_float() && !std::isfinite(value->get<double>()))) {
    return nullptr;
  }
  return *value;
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Whether a setting is set, as a flag: false for absent, null, false, 0 and empty values.
bool truthy(const Json* value) {
  if (value == nullptr) {
    return false;
  }
  switch (value->type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value->get<double>() != 0.0;
    default:
      return !value->empty();
  }
}

// A value of another type reads as empty instead of raising, so an account stored as a number is
// treated as no account.
std::string text_or_empty(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// A required setting read with `finite`; a missing key is a KeyError.
double required(const Json& settings, const char* key) {
  const Json* value = find_member(settings, key);
  if (value == nullptr) {
    throw TavrinError(ErrorKind::Key, std::string("Required setting missing: ") + key);
  }
  return finite(*value);
}

// A field read with `finite`, absent or null reading as 0.
double finite_or_zero(const Json& mapping, const char* key) {
  const Json* value = find_member(mapping, key);
  return value == nullptr || value->is_null() ? 0.0 : finite(*value);
}

std::string dollars(double value) {
  // Appended rather than `"$" + text`: GCC 12 at -O3 misreports that form (-Wrestrict).
  std::string out = "$";
  out += fixed(value, 2);
  return out;
}
std::string percent(double fraction) { return fixed(fraction * 100.0, 2) + "%"; }

// The evidence is an empty object rather than null, so later member lookups on a refused finding
// simply come back absent.
Finding refusal(std::string role, std::string reason) {
  Finding out;
  out.role = std::move(role);
  out.passed = false;
  out.reason = std::move(reason);
  out.evidence = Json::object();
  return out;
}

// The stamp is part of the quote's identity: the same price quoted again at a later time is a
// different quote.
constexpr std::string_view QUOTE_FIELDS[] = {"price", "price_updated_at", "quote_validation_status"};

// The three quote fields of a token's mapping (`to_json`), null where absent or not finite;
// read from the record without building its whole mapping. No record: all null.
Json quote_of(const TokenRecord* token) {
  Json quote = Json::object();
  Json scratch;
  for (std::string_view key : QUOTE_FIELDS) {
    const Json* value = token != nullptr ? json_member(*token, key, scratch) : nullptr;
    const bool usable = value != nullptr && !(value->is_number_float() && !std::isfinite(value->get<double>()));
    quote[std::string(key)] = usable ? *value : Json(nullptr);
  }
  return quote;
}

// Two absent fields compare equal, because both read as null. This test alone therefore does not
// prove that a quote exists; quote_held adds the age test for that.
bool same_quote(const Json& token, const Json& accepted) {
  for (std::string_view key : QUOTE_FIELDS) {
    if (value_or_null(token, key) != value_or_null(accepted, key)) {
      return false;
    }
  }
  return true;
}

// The approved quote is unchanged and at most 5 s old at `now_ms`. A stamp that is present but
// not a finite number raises.
bool quote_held(const Json& token, const Json& accepted, int64_t now_ms) {
  if (!same_quote(token, accepted)) {
    return false;
  }
  const double age = static_cast<double>(now_ms) - finite_or_zero(token, "price_updated_at");
  // A stamp in the future gives a negative age and is refused. With a 5000 ms limit, a stamp of
  // 10000 holds at 15000 and fails at 15001; an absent stamp reads as 0, so its age is the whole
  // clock value and it fails too.
  return age >= 0 && age <= static_cast<double>(APPROVED_QUOTE_MAX_AGE_MS);
}

}  // namespace

// ---- Setup ------------------------------------------------------------------------------

std::vector<Opportunity> Setup::scan(const MarketView& market, const Json& settings) const {
  return Bot1Scout().scan(market, settings.is_object() ? settings : Json::object());
}

// Evaluates the selected strategy on a copy of the token and its one-minute bars, then adds to the
// strategy's own result what later steps need: recent closes, a display symbol and the accepted
// quote. An unknown mint is still evaluated, as an empty record, but its accepted quote is all
// null.
Finding Setup::inspect(const SetupInputs& in) const {
  std::optional<TokenRecord> copy = in.market.token_copy(in.mint);
  const bool found = copy.has_value();
  const TokenRecord token = copy ? std::move(*copy) : TokenRecord{};
  const int64_t now = in.now_ms;

  // The local handle keeps the bars alive while the reference below points into them; a null
  // handle is replaced by the static empty list.
  CandleBars shared = in.market.candle_bars(in.mint, "1m", true, now);
  static const std::vector<Candle> no_bars;
  const std::vector<Candle>& bars = shared ? *shared : no_bars;

  Json confirmations = Json::object();
  if (truthy(find_member(in.settings, "enable_thestrat_strategy"))) {
    // The signal is given bars in ascending time order. The sort works on a copy because the bars
    // are shared, and the copy is made only when this strategy is enabled.
    std::vector<Candle> ordered = bars;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
    confirmations["strat"] = strat_signal(std::span<const Candle>(ordered)).signal == SIGNAL_BUY;
  }

  Json setup = evaluate_strategy(token, bars, in.settings, now, confirmations);
  Json evidence = setup.is_object() ? setup : Json::object();

  std::vector<double> closes;
  // Unusable closes are dropped before the tail is cut, so a wider window of 64 bars is searched
  // to fill 24 places. With 100 bars the scan starts at index 36; if all 64 closes are usable,
  // keep_from is 40 and the last 24 remain.
  const std::size_t from = bars.size() > 64 ? bars.size() - 64 : 0;
  for (std::size_t i = from; i < bars.size(); ++i) {
    if (std::isfinite(bars[i].close) && bars[i].close > 0) {
      closes.push_back(bars[i].close);
    }
  }
  const std::size_t keep_from = closes.size() > 24 ? closes.size() - 24 : 0;
  evidence["chart_close_tail"] = std::vector<double>(closes.begin() + static_cast<std::ptrdiff_t>(keep_from), closes.end());

  std::string symbol = in.mint;
  if (token.symbol && !token.symbol->empty()) {
    symbol = *token.symbol;
  } else if (token.name && !token.name->empty()) {
    symbol = *token.name;
  }
  evidence["symbol"] = symbol;
  // This is the quote the whole review is bound to: entry compares the audit's copy and both
  // copies taken after approval with it. It comes from the same token copy the strategy judged,
  // not from a second read of the market.
  evidence["accepted_quote"] = quote_of(found ? &token : nullptr);

  Finding out;
  out.role = "setup";
  out.passed = is_true(find_member(setup, "triggered"));
  const std::string reason = text_or_empty(find_member(setup, "reason"));
  out.reason = reason.empty() ? "No confirmed setup" : reason;
  out.evidence = std::move(evidence);
  return out;
}

// ---- Scale ------------------------------------------------------------------------------

Finding Scale::inspect(const ScaleInputs& in) const {
  const double amount = required(in.settings, "ai_trade_usd");
  const double cap = required(in.settings, "max_ai_trade_usd");
  const double share = required(in.settings, "max_position_pct");
  const double cash = finite(in.cash);
  const double equity = finite(in.equity);
  const double limit = required(in.settings, "max_open_positions");
  const std::size_t count = in.positions.size();

  std::vector<std::string> issues;
  // The share is a fraction, not a percentage: 0.1 means 10%, and a setting of 10 is refused.
  if (!(share > 0 && share <= 1)) {
    issues.emplace_back("Position share must be above 0 and at most 100%");
  }
  if (!(limit > 0 && std::floor(limit) == limit)) {
    issues.emplace_back("Open-position limit must be a positive whole number");
  }
  if (amount <= 0 || cap <= 0) {
    issues.emplace_back("Fixed order and maximum order must be positive");
  }
  if (amount > cap) {
    issues.push_back("Fixed order " + dollars(amount) + " exceeds maximum " + dollars(cap));
  }
  if (amount > cash) {
    issues.push_back("Fixed order " + dollars(amount) + " exceeds available cash " + dollars(cash));
  }
  // The allocation is taken from equity, not from cash: with equity 1000 and a share of 0.1 an
  // order of 100 fits and one of 101 does not.
  if (equity <= 0 || amount > equity * share) {
    issues.push_back("Fixed order " + dollars(amount) + " exceeds position allocation " + dollars(equity * share));
  }
  // The count does not include the entry under review, so reaching the limit already refuses: with
  // a limit of 3, two open positions leave room and three do not.
  if (static_cast<double>(count) >= limit) {
    issues.push_back("Position capacity reached: " + std::to_string(count) + "/" + fixed(limit, 0) + " slots");
  }
  if (std::find(in.positions.begin(), in.positions.end(), in.mint) != in.positions.end()) {
    issues.emplace_back("Token already has an open position");
  }

  Json evidence = Json::object();
  evidence["order_usd"] = amount;
  evidence["max_order_usd"] = cap;
  evidence["cash"] = cash;
  evidence["equity"] = equity;
  evidence["position_limit"] = equity * share;
  evidence["positions"] = count;
  evidence["max_positions"] = limit;
  return team_checks::finding("scale", issues, "Fixed size fits limits", std::move(evidence));
}

// ---- Loss and Wins ----------------------------------------------------------------------

Finding Loss::inspect(const LossInputs& in) const {
  double loss = 0.0;
  double limit = 0.0;
  try {
    loss = finite(in.daily_loss);
    limit = required(in.settings, "max_daily_loss_pct");
  } catch (const std::exception&) {
    return refusal("rule", "Trading pause: daily loss observation or configured limit is not a finite number");
  }
  Json evidence = Json::object();
  evidence["daily_loss"] = loss;
  evidence["limit"] = limit;
  Finding out;
  out.role = "rule";
  if (loss < 0 || limit <= 0) {
    // A negative loss is treated as a bad observation, not as a profit, so it pauses trading
    // instead of leaving a larger budget.
    out.reason = "Trading pause: daily loss must be nonnegative and the configured limit must be positive";
  } else if (loss < limit) {
    out.passed = true;
    out.reason = "Loss budget available";
  } else {
    // Equality ends up here: a loss of 0.05 against a limit of 0.05 is already a pause, shown as
    // 5.00% and 5.00%.
    out.reason = "Trading pause: daily loss " + percent(loss) + " reached configured limit " + percent(limit);
  }
  out.evidence = std::move(evidence);
  return out;
}

// The stop itself counts as reached, so a price equal to it exits; a number that finite refuses
// raises instead of reading as "hold".
bool Loss::exit(const StopTest& test) const { return finite(test.price) <= finite(test.stop); }

// Meeting the target exactly is enough. Both numbers have to be in the same unit, since they are
// compared as given.
bool Wins::exit(const TargetTest& test) const { return finite(test.net_return) >= finite(test.target); }

// ---- Rule -------------------------------------------------------------------------------

Finding Rule::restrictions(const RestrictionInputs& in) const {
  const Json* configured = find_member(in.settings, "platform_restrictions");
  const Json policy = configured == nullptr || configured->is_null() ? Json::object() : *configured;
  if (!policy.is_object()) {
    return refusal("rule", "Restriction configuration invalid");
  }

  std::vector<std::string> malformed;
  for (const char* key : {"blocked_mints", "blocked_accounts"}) {
    const Json* value = find_member(policy, key);
    // A block list written as plain text would match nothing in the lookup below, so it is refused
    // before the lists are consulted; null stands for no list.
    if (value != nullptr && !value->is_null() && !value->is_array()) {
      malformed.push_back(std::string(key) + " must be a list");
    }
  }
  if (!malformed.empty()) {
    return refusal("rule", team_checks::joined(malformed));
  }

  auto listed = [&policy](const char* key, const std::optional<std::string>& item) {
    const Json* list = find_member(policy, key);
    // Without an account there is nothing to look up, so the account list is not applied to an
    // entry that names none.
    if (!item || list == nullptr || !list->is_array()) {
      return false;
    }
    return std::find(list->begin(), list->end(), Json(*item)) != list->end();
  };
  std::vector<std::string> issues;
  if (listed("blocked_mints", in.mint)) {
    issues.emplace_back("Token restricted by configured platform policy");
  }
  if (listed("blocked_accounts", in.account)) {
    issues.emplace_back("Account restricted by configured platform policy");
  }
  if (truthy(find_member(policy, "review_required"))) {
    issues.emplace_back("Platform restriction requires operator review");
  }
  return team_checks::finding("rule", issues,
                              "Configured restrictions passed; external policy coverage is operator-managed",
                              Json{{"policy_configured", !policy.empty()}});
}

// Gathers each reason against the entry instead of stopping at the first. During a review entry
// calls it as the rule role, with the findings made so far, and again at the end with the complete
// list, so it must give a sound answer for a partial list too.
Finding Rule::inspect(const RuleInputs& in) const {
  std::optional<std::string> account = in.account;
  // An account given by the caller wins; the one in the settings is used only when that is missing
  // or empty, so that the account block list still has something to match.
  if (!account || account->empty()) {
    const Json* stored = find_member(in.settings, "account");
    account = stored != nullptr && stored->is_string() ? std::optional<std::string>(stored->get<std::string>())
                                                       : std::nullopt;
  }
  const Finding restricted = restrictions({.settings = in.settings, .mint = in.mint, .account = account});

  std::vector<std::string> blockers;
  for (const Finding& finding : in.findings) {
    if (!finding.passed) {
      blockers.push_back(finding.role + ": " + finding.reason);
    }
  }
  if (!restricted.passed) {
    blockers.push_back("restrictions: " + restricted.reason);
  }
  if (!in.approved) {
    blockers.emplace_back("Upstream chart/risk approval required");
  }
  // No supplied daily loss means the budget is not judged here. A supplied one that is not finite
  // fails inside Loss and becomes a blocker, while the evidence below shows it as null.
  if (in.daily_loss) {
    const Json loss_value = *in.daily_loss;
    const Finding budget = Loss().inspect({.settings = in.settings, .daily_loss = loss_value});
    if (!budget.passed) {
      blockers.push_back(budget.reason);
    }
  }
  const Json* strategy = find_member(in.settings, "primary_strategy");
  if (strategy == nullptr || !strategy->is_string() || !is_strategy(strategy->get_ref<const std::string&>())) {
    blockers.emplace_back("Unsupported selected strategy");
  }
  if (!is_true(find_member(in.settings, "bot_enabled"))) {
    blockers.emplace_back("Automatic trading is OFF");
  }
  // The two pause flags are read loosely, so a 1 or a non-empty text pauses as well as true does;
  // an absent flag does not pause.
  if (truthy(find_member(in.settings, "auto_trading_paused"))) {
    blockers.emplace_back("Automatic trading is paused");
  }
  if (truthy(find_member(in.settings, "engine_analysis_paused"))) {
    blockers.emplace_back("Agent analysis is paused");
  }

  Json evidence = Json::object();
  evidence["upstream_approved"] = in.approved;
  evidence["blockers"] = blockers;
  evidence["restrictions"] = restricted.evidence;
  evidence["daily_loss"] = in.daily_loss ? finite_or_null(*in.daily_loss) : Json(nullptr);
  evidence["daily_loss_limit"] = value_or_null(in.settings, "max_daily_loss_pct");
  Finding out;
  out.role = "rule";
  out.passed = blockers.empty();
  out.reason = blockers.empty() ? "Entry approved for immediate adapter recheck" : team_checks::joined(blockers);
  out.evidence = std::move(evidence);
  return out;
}

// ---- Log --------------------------------------------------------------------------------

Log::Log(LedgerSource ledger) : ledger_(std::move(ledger)) {
  // An empty source is refused at construction, so the calls to ledger_() below need no test of
  // their own.
  if (!ledger_) {
    throw std::invalid_argument("Log needs a ledger source");
  }
}

Finding Log::inspect(const std::string& account) const {
  // The finding below is built only if the probe returns. An error from it reaches the caller, and
  // within a review entry turns it into a refusal by the audit role.
  ledger_().probe();
  Finding out;
  out.role = "audit";
  out.passed = true;
  out.reason = "Shared signal/fill/cost recording available";
  out.evidence = Json{{"account", account}};
  return out;
}

int64_t Log::write(const LedgerEntry& entry) const {
  return ledger_().append(entry.role, entry.kind, entry.account, entry.mint, entry.correlation, entry.payload);
}

const ActivityRecord& Log::ledger() const { return ledger_(); }

RouteWriter Log::writer() const {
  // The ledger source is captured by value, so the writer does not depend on the lifetime of this
  // Log.
  return [ledger = ledger_](const std::string& role, const std::string& kind, const std::string& account,
                            const std::string& mint, const std::string& correlation,
                            const Json& payload) -> std::optional<int64_t> {
    return ledger().append(role, kind, account, mint, correlation, payload);
  };
}

// ---- Audit ------------------------------------------------------------------------------

Finding Audit::inspect(const AuditInputs& in) const {
  const double now = finite(in.now_ms);
  const double price = finite_or_zero(in.token, "price");
  const double stamp = finite_or_zero(in.token, "price_updated_at");
  const double cash = finite(in.cash);
  const double equity = finite(in.equity);
  const double age = now - stamp;

  std::vector<std::string> issues;
  // The age test is written as a negated range so that a stamp ahead of the clock fails as well as
  // an old one. A missing stamp reads as 0 and is far too old.
  if (price <= 0 || value_or_null(in.token, "quote_validation_status") != "validated" || !(age >= 0 && age <= 5000)) {
    issues.emplace_back("Fresh validated positive quote required (5 seconds)");
  }
  if (cash < 0 || equity <= 0) {
    issues.emplace_back("Invalid account cash/equity");
  }
  std::set<std::string> seen;
  for (const std::string& mint : in.positions) {
    if (!seen.insert(mint).second) {
      issues.emplace_back("Duplicate tracked positions");
      // One repeated mint is enough to refuse, so further repeats add no more issues.
      break;
    }
  }
  if (in.holdings != nullptr) {
    for (const Json& holding : *in.holdings) {
      const double quantity = finite_or_zero(holding, "quantity");
      const Json* entry = find_member(holding, "entry");
      // The entry price falls back to the holding's price only when it is absent or null. An entry
      // of 0 is kept and refused, and a missing quantity reads as 0 and is refused as well.
      const double entry_price = entry != nullptr && !entry->is_null() ? finite(*entry) : finite_or_zero(holding, "price");
      if (quantity <= 0 || entry_price <= 0) {
        issues.emplace_back("Tracked position has invalid quantity or entry");
      }
    }
  }
  if (in.pricing != nullptr) {
    const Json pricing = in.pricing->to_json();
    const double cost = finite(pricing["cost"]);
    const double quantity = finite(pricing["quantity"]);
    const double fill_price = finite(pricing["fill_price"]);
    const double proceeds = finite(pricing["proceeds"]);
    const double fee = finite(pricing["fee"]);
    const double stop_budget = finite(pricing["stop_budget"]);
    // The cost must equal what was bought plus the fee, within the tolerance of close: 10 units at
    // 2.00 with a fee of 0.10 must cost 20.10.
    if (cost <= 0 || quantity <= 0 || fill_price <= 0 || proceeds <= 0 || fee < 0 ||
        !team_checks::close(quantity * fill_price + fee, cost)) {
      issues.emplace_back("Paper fill/cost accounting mismatch");
    }
    // A zero cost has no loss fraction; the accounting issue above already refuses it.
    const bool loss_too_large = cost != 0 && std::max(0.0, (cost - proceeds) / cost) >= stop_budget;
    if (!(stop_budget > 0 && stop_budget < 1) || loss_too_large) {
      issues.emplace_back("Estimated round-trip loss exceeds stop budget");
    }
  }

  Json evidence = Json::object();
  evidence["quote_stamp"] = stamp;
  evidence["price"] = price;
  evidence["pricing_checked"] = in.pricing != nullptr;
  return team_checks::finding("audit", issues, "Quote, positions and accounting checks passed", std::move(evidence));
}

// ---- BotTeam ----------------------------------------------------------------------------

namespace {

// The rows of one review on the team's own route, kept as the review writes them and
// appended in one transaction when it ends: one commit per review instead of one per row
// (about two dozen). Each row is checked and stamped by the ledger when written, so a row the
// ledger refuses still fails the review at that very row.
class ReviewRows {
 public:
  explicit ReviewRows(const Log& log) : log_(log) {}
  // The writer handed to the route holds this object's address, so a copy would leave the route
  // writing into the original; copying is therefore disabled.
  ReviewRows(const ReviewRows&) = delete;
  ReviewRows& operator=(const ReviewRows&) = delete;
  // Rows left by a review that ended with an exception are still committed; a failure here
  // must not replace the exception on its way.
  ~ReviewRows() {
    if (rows_.empty()) {
      return;
    }
    try {
      commit();
    } catch (const std::exception& error) {
      spdlog::warn("Review rows could not be recorded ({})", describe(error));
    } catch (...) {
      spdlog::warn("Review rows could not be recorded");
    }
  }

  // Keeps the row; no id yet (nobody reads the ids of the team's own route).
  RouteWriter writer() {
    return [this](const std::string& role, const std::string& kind, const std::string& account,
                  const std::string& mint, const std::string& correlation,
                  const Json& payload) -> std::optional<int64_t> {
      // The row is prepared at this moment rather than at commit, so it carries the time of its
      // own step even though it is stored later with the others.
      rows_.push_back(log_.ledger().prepare(role, kind, account, mint, correlation, payload));
      return std::nullopt;
    };
  }
  void add(const LedgerEntry& entry) {
    rows_.push_back(
        log_.ledger().prepare(entry.role, entry.kind, entry.account, entry.mint, entry.correlation, entry.payload));
  }
  // Appends the kept rows; the ledger's errors reach the caller.
  void commit() {
    // The rows are taken out before the append. If the append fails, the destructor finds nothing
    // left and does not try to store the same rows a second time.
    std::vector<ActivityRecord::PreparedRow> rows = std::move(rows_);
    rows_.clear();
    log_.ledger().append_all(rows);
  }

 private:
  // Held by reference, so the Log must outlive this object; in entry it is a member of the team,
  // while the rows live only for the call.
  const Log& log_;
  std::vector<ActivityRecord::PreparedRow> rows_;
};

}  // namespace

std::string new_review_id() {
  // Each thread has its own generator, so concurrent reviews need no lock to draw an id.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

BotTeam::BotTeam(BotTeamOptions options)
    : log(std::move(options.ledger)),
      clock_(options.clock),
      phases_(options.phases) {}

// Runs one complete review and returns its correlation id only if the entry is approved; a refusal
// is thrown as a ValueError after it has been put on the route. With the review's own rows, a
// ledger failure in the commit also reaches the caller, so an id is not returned for a review that
// could not be stored.
std::string BotTeam::entry(const EntryRequest& request) const {
  const MarketSource& market = request.market;
  const std::string& mint = request.mint;
  const Json& settings = request.settings;
  const std::string account = text_or_empty(find_member(settings, "account"));
  const std::string correlation =
      request.correlation && !request.correlation->empty() ? *request.correlation : new_review_id();
  const std::optional<std::string> rule_account =
      account.empty() ? std::nullopt : std::optional<std::string>(account);

  std::optional<ReviewRows> own_rows;  // outlives the route that writes into it
  std::optional<WorkRoute> own_route;
  WorkRoute* route = request.route;
  if (route != nullptr) {
    // A caller's route must belong to this very review. The caller has to pass the route's
    // correlation too, since the id generated for an empty one would not match.
    if (route->account() != account || route->mint() != mint || route->correlation() != correlation) {
      throw ValueError(std::string(REFUSAL_ROUTE_SCOPE));
    }
    if (route->halted()) {
      throw ValueError(std::string(REFUSAL_ROUTE_HALTED));
    }
  } else {
    own_rows.emplace(log);
    // The rows object is declared before the route, so it is destroyed after it, and the writer's
    // pointer stays valid for the route's whole life.
    own_route.emplace(own_rows->writer(), account, mint, correlation);
    route = &*own_route;
  }

  // Stands for the token until the audit role takes its own copy.
  Json token = token_mapping(market, mint);

  std::vector<Finding> findings;
  // One place more than the roles, for the refusal added below when the quote has moved.
  findings.reserve(ROLES.size() + 1);
  Json setup_evidence = Json::object();

  auto consult = [&](std::string_view role) -> Finding {
    if (role == "setup") {
      return setup.inspect({.market = market, .mint = mint, .settings = settings, .now_ms = clock_.now_ms()});
    }
    if (role == "scale") {
      return scale.inspect({.settings = settings,
                            .cash = request.cash,
                            .equity = request.equity,
                            .positions = request.positions,
                            .mint = mint});
    }
    if (role == "rule") {
      Finding provisional = rule.inspect({.settings = settings,
                                          .findings = findings,
                                          .approved = request.approved,
                                          .mint = mint,
                                          .account = rule_account,
                                          .daily_loss = request.daily_loss});
      // At this point only the earlier roles have been heard, so the approval text is replaced;
      // otherwise the recorded row would read as a final approval.
      if (provisional.passed) {
        provisional.reason = "Provisional strategy/limit checks passed; remaining roles must agree";
      }
      return provisional;
    }
    if (role == "flow") {
      // Read again instead of reusing the first copy, so this role judges the flow as it stands
      // now. The setup evidence it compares with is filled in only once the setup role has
      // finished.
      const Json fresh = token_mapping(market, mint);
      return flow.inspect({.token = fresh, .setup = setup_evidence});
    }
    if (role == "liquidity") {
      const Json fresh = token_mapping(market, mint);
      return liquidity.inspect({.token = fresh,
                                .settings = settings,
                                .pricing = request.pricing,
                                .execution_evidence = request.execution_evidence,
                                .now_ms = clock_.now_ms()});
    }
    if (role == "exit") {
      return exit.inspect(settings);
    }
    // audit
    token = token_mapping(market, mint);
    // The finding is dropped on purpose: only an exception matters here, and it makes the audit
    // role refuse when the ledger cannot be used.
    log.inspect(account);
    return audit.inspect({.token = token,
                          .positions = request.positions,
                          .cash = request.cash,
                          .equity = request.equity,
                          .now_ms = static_cast<double>(clock_.now_ms()),
                          .pricing = request.pricing,
                          .holdings = request.holdings});
  };

  for (std::string_view role_name : ROLES) {
    const std::string role(role_name);
    route->begin(role);
    Finding finding;
    try {
      finding = consult(role);
    } catch (const std::exception& error) {
      // A role that fails becomes a refusal, so the step begun on the route is still finished and
      // the review ends in the normal way. Only the kind of the error is recorded, not its
      // message.
      finding = refusal(role, "Required evidence unavailable: " + kind_name_of(error));
    } catch (...) {
      finding = refusal(role, "Required evidence unavailable: RuntimeError");
    }
    // Taken even from a refused setup, before the loop can end, because the quote comparison below
    // reads it. If the role raised, the evidence is empty and the accepted quote has no fields.
    if (role == "setup") {
      setup_evidence = finding.evidence;
    }
    route->finish(finding);
    findings.push_back(std::move(finding));
    // The refusal is already on the route and in the list, so the final rule still sees it; later
    // roles are not begun.
    if (!findings.back().passed) {
      break;
    }
  }

  // The quote every role judged must be the one the setup role accepted.
  const Json* accepted_field = find_member(setup_evidence, "accepted_quote");
  const Json accepted = accepted_field != nullptr && accepted_field->is_object() ? *accepted_field : Json::object();
  // After a full run the token is the copy the audit judged; after an early stop it is the copy
  // from the start of the review. A quote that changed at any field adds an audit refusal even
  // though each role passed on its own.
  if (!same_quote(token, accepted)) {
    findings.push_back(refusal("audit", std::string(REFUSAL_QUOTE_MOVED)));
  }

  // The same rule again, now over the complete list. It includes the rule role's provisional
  // finding and a possible quote refusal, so a single failed finding blocks the entry.
  const Finding final_rule = rule.inspect({.settings = settings,
                                           .findings = findings,
                                           .approved = request.approved,
                                           .mint = mint,
                                           .account = rule_account,
                                           .daily_loss = request.daily_loss});

  Json votes = Json::object();
  Json listed = Json::array();
  std::vector<std::string> failed;
  // The findings end here: their evidence moves into the consensus row instead of being copied.
  for (Finding& finding : findings) {
    // Votes are keyed by role, so a quote refusal added after a passing audit turns the audit's
    // vote to false, while the list keeps both findings.
    votes[finding.role] = finding.passed;
    if (!finding.passed) {
      failed.push_back(finding.reason);
    }
    listed.push_back(std::move(finding).to_json());
  }
  Json consensus = Json::object();
  consensus["passed"] = final_rule.passed;
  consensus["reason"] = final_rule.passed ? REASON_ALL_AGREED : REASON_NOT_UNANIMOUS;
  consensus["votes"] = std::move(votes);
  consensus["findings"] = std::move(listed);
  consensus["reason_detail"] = final_rule.reason;
  const LedgerEntry consensus_row{.role = "rule",
                                  .kind = "consensus",
                                  .account = account,
                                  .mint = mint,
                                  .correlation = correlation,
                                  .payload = std::move(consensus)};
  if (own_rows) {
    // The consensus row joins the review's own batch, behind the role rows; with a caller's route
    // there is no batch, and it is written to the ledger at once.
    own_rows->add(consensus_row);
  } else {
    log.write(consensus_row);
  }
  // The review's own rows are committed before its outcome is told.
  const auto commit = [&own_rows] {
    if (own_rows) {
      own_rows->commit();
    }
  };

  if (!final_rule.passed) {
    // The caller is told the roles' own reasons when there are some. The final rule's text is used
    // only when no finding failed and the rule itself objects.
    const std::string refused = failed.empty() ? final_rule.reason : team_checks::joined(failed);
    route->stop(refused, true);
    // The stop is put on the route before the commit, so the row it writes belongs to the same
    // transaction as the rest of the review.
    commit();
    throw ValueError(refused);
  }

  // The copy is taken before the time is read, so the age covers the copy's own wait.
  const Json approved_copy = token_mapping(market, mint);
  // A newer quote is refused here even at the same price, since its stamp differs: the approval
  // covers only the quote that was judged.
  if (!quote_held(approved_copy, accepted, clock_.now_ms())) {
    route->stop(std::string(REFUSAL_AFTER_APPROVAL), false);
    commit();
    throw ValueError(std::string(REFUSAL_AFTER_APPROVAL));
  }

  route->head();

  const Json handed_copy = token_mapping(market, mint);
  // Checked again because time passes and the market may move while the head step runs; without
  // this the entry could be handed on with a quote that expired in between.
  if (!quote_held(handed_copy, accepted, clock_.now_ms())) {
    route->stop(std::string(STOP_HEAD_HANDOFF), false);
    commit();
    throw ValueError(std::string(REFUSAL_HEAD_HANDOFF));
  }
  commit();
  return correlation;
}

void BotTeam::record_exit(const std::string& account, const std::string& mint, const std::string& reason,
                          const Json& fields) const noexcept {
  // Nothing escapes from here, so a ledger failure costs the audit row but does not stop the exit
  // that is being recorded.
  try {
    Json payload = Json::object();
    payload["reason"] = reason;
    payload["evidence"] = fields.is_object() ? fields : Json::object();
    log.write({.role = "exit", .kind = "exit_request", .account = account, .mint = mint, .payload = std::move(payload)});
  } catch (const std::exception& error) {
    spdlog::warn("{} ({})", EXIT_RECORD_UNAVAILABLE, describe(error));
  } catch (...) {
    spdlog::warn("{}", EXIT_RECORD_UNAVAILABLE);
  }
}

void BotTeam::record_review(const std::string& account, const std::string& mint, const Json& report) const {
  const Json* state = find_member(report, "exit_state");
  // An exit state that is absent, null or empty falls back to the report's general status.
  if (!truthy(state)) {
    state = find_member(report, "status");
  }
  const Json state_value = state != nullptr ? *state : Json(nullptr);
  const std::string state_text =
      state_value.is_string() ? state_value.get<std::string>() : (state_value.is_null() ? "" : state_value.dump());
  const double net_return = team_checks::number_at(report, "net_return").value_or(0.0);
  const int sign = net_return > 0 ? 1 : (net_return < 0 ? -1 : 0);

  // Only the state and the sign of the net return are compared, not its size: a move from 0.02 to
  // 0.03 presents the same pair, one from 0.02 to -0.01 a different one. When remember returns
  // false no row is written.
  if (!phases_.remember(account, mint, {state_text, sign})) {
    return;
  }
  const Json* prepare = find_member(report, "prepare_to_sell");
  Json payload = Json::object();
  payload["state"] = state_value;
  payload["reason"] = value_or_null(report, "reason");
  payload["prepare_to_sell"] = prepare != nullptr && !prepare->is_null() ? *prepare : Json(false);
  payload["evidence"] = report;
  log.write({.role = "exit", .kind = "exit_review", .account = account, .mint = mint, .payload = std::move(payload)});
}

}  // namespace tavrin
