/*
 * Builds the trading records and turns them into JSON and back. Writing puts a record's declared
 * fields first and then its extras, the members that came in under undeclared names, so a record
 * that is read and written again keeps keys this code doesn't know. Reading starts from a default
 * record and fills it through small lenient helpers: a missing or wrongly typed field mostly costs
 * that field alone, while a record that isn't an object, or an unreadable action, throws. Nested
 * data takes the same path, a state reading its positions and a coin its candles and timeframes.
 * Extras also carry a version number, drawn from one process-wide counter at each change, which
 * tells one content from another.
 */
#include "trading_core/models.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "trading_core/number.h"

namespace tavrin {
namespace {

// Reading helpers for the declared fields. A number is taken as it stands (a saved NaN stays
// NaN); anything else goes through the lenient reader, keeping the field's default.
void read_real(const Json& in, std::string_view key, double& field) {
  // An absent key leaves the field as the caller set it. The record readers pass freshly defaulted
  // fields, so absence means the declared default.
  auto found = in.find(key);
  if (found == in.end()) {
    return;
  }
  if (found->is_number()) {
    field = found->get<double>();
    return;
  }
  field = number(*found, field);
}

// Differs from `read_real` in what a present but unusable value does: null clears the field, and
// so does anything `maybe_number` can't read, instead of keeping the earlier value. An absent key
// changes nothing.
void read_optional_real(const Json& in, std::string_view key, std::optional<double>& field) {
  auto found = in.find(key);
  if (found == in.end()) {
    return;
  }
  if (found->is_null()) {
    field.reset();
  } else if (found->is_number()) {
    field = found->get<double>();
  } else {
    field = maybe_number(*found);
  }
}

// Integers are copied directly, because a detour through double would round large ones:
// 9007199254740993 (2^53 + 1) would come back as 9007199254740992.
void read_int(const Json& in, std::string_view key, int64_t& field) {
  auto found = in.find(key);
  if (found == in.end()) {
    return;
  }
  if (found->is_number_integer()) {
    field = found->get<int64_t>();
    return;
  }
  // Fractions and non-numbers take the detour through double. If either the reading or the
  // conversion to a whole number yields nothing, the field keeps its value.
  auto value = maybe_number(*found);
  if (const auto whole = value ? to_int64(*value) : std::nullopt) {
    field = *whole;
  }
}

// Nothing is converted to text: a number or null under the key leaves the field as it was.
void read_text(const Json& in, std::string_view key, std::string& field) {
  auto found = in.find(key);
  if (found != in.end() && found->is_string()) {
    field = found->get<std::string>();
  }
}

// Takes real JSON booleans and nothing else; 1 or "true" leaves the flag at its default, so a
// loosely typed value can't switch it on.
void read_flag(const Json& in, std::string_view key, bool& field) {
  auto found = in.find(key);
  if (found != in.end() && found->is_boolean()) {
    field = found->get<bool>();
  }
}

// A present array replaces the whole list, even when it is empty; an absent key or another type
// keeps the list. Elements that aren't text are dropped and the rest close up, so ["a", 3, "b"]
// gives "a", "b" and positions may differ from the input's.
void read_texts(const Json& in, std::string_view key, std::vector<std::string>& field) {
  auto found = in.find(key);
  if (found == in.end() || !found->is_array()) {
    return;
  }
  field.clear();
  for (const auto& item : *found) {
    if (item.is_string()) {
      field.push_back(item.get<std::string>());
    }
  }
}

// Same replacement rule as `read_texts`, for lists of records. Elements that aren't objects are
// skipped before conversion, so one stray element neither adds a default record nor trips the
// object check of the record's own `from_json`. An error raised deeper inside an element still
// ends the whole read.
template <typename Record>
void read_list(const Json& in, std::string_view key, std::vector<Record>& field) {
  auto found = in.find(key);
  if (found == in.end() || !found->is_array()) {
    return;
  }
  field.clear();
  for (const auto& item : *found) {
    if (item.is_object()) {
      field.push_back(item.get<Record>());
    }
  }
}

// The record readers call this before they reset their target, so input of the wrong shape throws
// with the caller's record still unchanged.
void require_object(const Json& in, std::string_view what) {
  if (!in.is_object()) {
    throw ValueError(std::string(what) + " must be a JSON object");
  }
}

// Attaches every key that is not a declared field.
template <size_t N>
void read_extras(const Json& in, const std::string_view (&declared)[N], Extras& extras) {
  // Each key is compared with the whole declared list, a plain scan that suits lists of at most a
  // dozen names. A declared key is left out even when its value was unusable, so a bad value
  // doesn't reappear as an extra.
  for (auto it = in.begin(); it != in.end(); ++it) {
    bool is_declared = false;
    for (std::string_view name : declared) {
      if (it.key() == name) {
        is_declared = true;
        break;
      }
    }
    if (!is_declared) {
      extras.set(it.key(), it.value());
    }
  }
}

// Appends the attached members after the declared fields; a member never hides a field.
void write_extras(Json& out, const Extras& extras) {
  // Must run after the declared fields are in `out`, since `contains` is what lets them win over
  // an extra of the same name.
  for (auto it = extras.mapping().begin(); it != extras.mapping().end(); ++it) {
    if (!out.contains(it.key())) {
      out[it.key()] = it.value();
    }
  }
}

// Keeps the key in the output with null for an absent value; `read_optional_real` turns that null
// back into absent, so the round trip holds.
Json optional_real(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Built member by member into reserved storage: a review's coin carries hundreds of candles
// per timeframe, and growing an ordered object copies the members it already holds.
void to_json(Json& out, const Candle& candle) {
  out = Json(Json::value_t::object);
  // The pointer can't be null, as `out` was made an object on the line before. `emplace_back`
  // appends without looking for an equal key, so the names below must stay distinct, and the
  // reserved size should follow the number of members.
  Json::object_t& members = *out.get_ptr<Json::object_t*>();
  members.reserve(6);
  members.emplace_back("timestamp", candle.timestamp);
  members.emplace_back("open", candle.open);
  members.emplace_back("high", candle.high);
  members.emplace_back("low", candle.low);
  members.emplace_back("close", candle.close);
  members.emplace_back("volume", candle.volume);
}

// Unlike the larger records, a candle doesn't throw on a value that isn't an object but becomes a
// default candle. It has no extras, so unknown keys are lost.
void from_json(const Json& in, Candle& candle) {
  candle = Candle{};
  if (!in.is_object()) {
    return;
  }
  read_int(in, "timestamp", candle.timestamp);
  read_real(in, "open", candle.open);
  read_real(in, "high", candle.high);
  read_real(in, "low", candle.low);
  read_real(in, "close", candle.close);
  read_real(in, "volume", candle.volume);
}

// Scans in order and returns the first match, or nullptr. The pointer refers into `results`, so it
// is good only while that list lives and isn't changed.
const TimeframeResult* find_timeframe(const TimeframeResults& results, std::string_view label) noexcept {
  for (const auto& [name, result] : results) {
    if (name == label) {
      return &result;
    }
  }
  return nullptr;
}

Json to_json(const TimeframeResult& result) {
  Json candles(Json::value_t::array);
  Json::array_t& bars = *candles.get_ptr<Json::array_t*>();
  bars.reserve(result.candles.size());
  for (const Candle& candle : result.candles) {
    // `emplace_back` adds an empty value and the candle is written straight into it, which avoids
    // building each object elsewhere and moving it in.
    to_json(bars.emplace_back(), candle);
  }
  Json out(Json::value_t::object);
  Json::object_t& members = *out.get_ptr<Json::object_t*>();
  members.reserve(9);
  // Moving hands over the finished candle array; copying here would duplicate every candle object.
  members.emplace_back("candles", std::move(candles));
  members.emplace_back("ema_signal", result.ema_signal);
  members.emplace_back("ema9", result.ema9);
  members.emplace_back("ema21", result.ema21);
  members.emplace_back("strat_signal", result.strat_signal);
  members.emplace_back("strat_combo", result.strat_combo);
  members.emplace_back("strat_trigger", result.strat_trigger);
  members.emplace_back("diagnostic", result.diagnostic);
  members.emplace_back("completed_bars", result.completed_bars);
  return out;
}

// Labels become the keys of one object, in list order. Should a label occur twice, the later
// result replaces the earlier one under that key.
Json to_json(const TimeframeResults& results) {
  Json out = Json::object();
  for (const auto& [label, result] : results) {
    out[label] = to_json(result);
  }
  return out;
}

// Lenient at both levels: input that isn't an object gives an empty list, and a label whose value
// isn't an object is skipped while the others are kept.
TimeframeResults timeframe_results_from_json(const Json& in) {
  TimeframeResults out;
  if (!in.is_object()) {
    return out;
  }
  for (auto it = in.begin(); it != in.end(); ++it) {
    const Json& item = it.value();
    if (!item.is_object()) {
      continue;
    }
    // A fresh result for each label, so a field missing under one label falls back to its default
    // and not to the previous label's value.
    TimeframeResult result;
    read_list(item, "candles", result.candles);
    read_text(item, "ema_signal", result.ema_signal);
    read_real(item, "ema9", result.ema9);
    read_real(item, "ema21", result.ema21);
    read_text(item, "strat_signal", result.strat_signal);
    read_text(item, "strat_combo", result.strat_combo);
    read_real(item, "strat_trigger", result.strat_trigger);
    read_text(item, "diagnostic", result.diagnostic);
    read_int(item, "completed_bars", result.completed_bars);
    out.emplace_back(it.key(), std::move(result));
  }
  return out;
}

// Without a default case, compilers can warn when a new action has no text. The return after the
// switch covers a value outside the enumeration and reads it as WAIT, which is neither a buy nor a
// skip.
std::string_view action_text(Action action) noexcept {
  switch (action) {
    case Action::BUY: return "BUY";
    case Action::SKIP: return "SKIP";
    case Action::WAIT: return "WAIT";
  }
  return "WAIT";
}

// Compares against `action_text`, so both directions share one spelling. The match is exact: "buy"
// gives no action. A new action must also be added to the list in this loop, or it could be
// written but not read back.
std::optional<Action> parse_action(std::string_view text) noexcept {
  for (Action action : {Action::BUY, Action::SKIP, Action::WAIT}) {
    if (action_text(action) == text) {
      return action;
    }
  }
  return std::nullopt;
}

void to_json(Json& out, Action action) { out = std::string(action_text(action)); }

// Strict where the other field readers are lenient: an unknown text or a value that isn't text
// throws, and `action` is left unchanged. The message quotes the value as JSON, for instance
// Unknown action: "HOLD".
void from_json(const Json& in, Action& action) {
  std::optional<Action> parsed;
  if (in.is_string()) {
    parsed = parse_action(in.get_ref<const std::string&>());
  }
  if (!parsed) {
    throw ValueError("Unknown action: " + in.dump());
  }
  action = *parsed;
}

// Returns a pointer into the stored values, or nullptr. Don't keep it across a `set` or `erase`,
// which may move or remove the member it points to.
const Json* Extras::find(std::string_view key) const noexcept {
  auto found = values_.find(key);
  return found == values_.end() ? nullptr : &*found;
}

namespace {

// One counter serves every `Extras` object, so numbers drawn by different objects differ too, on
// any thread. The first number given out is 1.
uint64_t new_extras_version() noexcept {
  // Only uniqueness matters: no order between threads is read from it.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// The version travels with the content it describes. The source no longer holds that content, so
// it gets a new number; otherwise two objects with different content would carry the same one.
Extras::Extras(Extras&& other) noexcept : values_(std::move(other.values_)), version_(other.version_) {
  other.version_ = new_extras_version();
}

Extras& Extras::operator=(Extras&& other) noexcept {
  // Without this check, assigning an object to itself would end by giving it a new version
  // although nothing changed.
  if (this != &other) {
    values_ = std::move(other.values_);
    version_ = other.version_;
    other.version_ = new_extras_version();
  }
  return *this;
}

// Adds the key or replaces its value. The version changes even if the new value equals the old
// one, as no comparison is made.
void Extras::set(const std::string& key, Json value) {
  values_[key] = std::move(value);
  version_ = new_extras_version();
}

bool Extras::erase(std::string_view key) {
  auto found = values_.find(key);
  if (found == values_.end()) {
    // Nothing was removed, so the version stays and still matches the content.
    return false;
  }
  values_.erase(found);
  version_ = new_extras_version();
  return true;
}

// Text and lists are taken by value and moved into place, so a caller who passes temporaries pays
// for no copy; the constructors below do the same. `timeframes` and `extras` aren't parameters and
// are set afterwards.
Coin::Coin(std::string symbol_, double price_, std::vector<Candle> candles_, std::vector<std::string> news_,
           std::vector<std::string> chatter_)
    : symbol(std::move(symbol_)),
      price(price_),
      candles(std::move(candles_)),
      news(std::move(news_)),
      chatter(std::move(chatter_)) {}

bool Coin::operator==(const Coin& other) const {
  // Comparing the pointers first settles two cases cheaply, both absent and both sharing one
  // object. Otherwise both must exist and their contents must match, so one present and one absent
  // are unequal.
  const bool same_frames = timeframes == other.timeframes ||
                           (timeframes && other.timeframes && *timeframes == *other.timeframes);
  return symbol == other.symbol && price == other.price && candles == other.candles && news == other.news &&
         chatter == other.chatter && extras == other.extras && same_frames;
}

// Several neighbouring parameters share a type, so swapping two of them, such as `ema9_` and
// `ema21_`, still compiles. Check the order at each call.
Opportunity::Opportunity(std::string symbol_, double price_, double move_pct_, double volume_ratio_,
                         std::string reason_, double score_, std::string ema_signal_, double ema9_, double ema21_,
                         std::string strat_signal_, std::string strat_combo_, double strat_trigger_)
    : symbol(std::move(symbol_)),
      price(price_),
      move_pct(move_pct_),
      volume_ratio(volume_ratio_),
      reason(std::move(reason_)),
      score(score_),
      ema_signal(std::move(ema_signal_)),
      ema9(ema9_),
      ema21(ema21_),
      strat_signal(std::move(strat_signal_)),
      strat_combo(std::move(strat_combo_)),
      strat_trigger(strat_trigger_) {}

ContextReport::ContextReport(std::string symbol_, std::string catalyst_, std::string market_context_,
                             std::string impact_, double confidence_)
    : symbol(std::move(symbol_)),
      catalyst(std::move(catalyst_)),
      market_context(std::move(market_context_)),
      impact(std::move(impact_)),
      confidence(confidence_) {}

SentimentReport::SentimentReport(std::string symbol_, std::string classification_, double bullish_,
                                 double bearish_, double hype_, std::string summary_)
    : symbol(std::move(symbol_)),
      classification(std::move(classification_)),
      bullish(bullish_),
      bearish(bearish_),
      hype(hype_),
      summary(std::move(summary_)) {}

// Stores the six numbers as given: the percentages and the ratio aren't derived from entry, stop
// and target, so the caller must keep them consistent.
LevelReport::LevelReport(std::string symbol_, std::string trend_, double entry_, double stop_, double target_,
                         double risk_pct_, double reward_pct_, double risk_reward_)
    : symbol(std::move(symbol_)),
      trend(std::move(trend_)),
      entry(entry_),
      stop(stop_),
      target(target_),
      risk_pct(risk_pct_),
      reward_pct(reward_pct_),
      risk_reward(risk_reward_) {}

RiskDecision::RiskDecision(std::string symbol_, bool approved_, double position_pct_, std::string reason_)
    : symbol(std::move(symbol_)), approved(approved_), position_pct(position_pct_), reason(std::move(reason_)) {}

TradeDecision::TradeDecision(std::string symbol_, Action action_, double confidence_, std::string reason_,
                             std::optional<double> entry_, std::optional<double> stop_,
                             std::optional<double> target_, double position_pct_)
    : symbol(std::move(symbol_)),
      action(action_),
      confidence(confidence_),
      reason(std::move(reason_)),
      entry(entry_),
      stop(stop_),
      target(target_),
      position_pct(position_pct_) {}

Position::Position(std::string symbol_, double entry_, double quantity_, double stop_, double target_,
                   double position_pct_)
    : symbol(std::move(symbol_)),
      entry(entry_),
      quantity(quantity_),
      stop(stop_),
      target(target_),
      position_pct(position_pct_) {}

// ---- JSON forms ------------------------------------------------------------------------

void to_json(Json& out, const Coin& record) {
  // The braces become a JSON object because each inner pair starts with a text; an entry of
  // another form would turn the whole value into an array.
  out = Json{{"symbol", record.symbol}, {"price", record.price}, {"candles", record.candles},
             {"news", record.news},     {"chatter", record.chatter}};
  write_extras(out, record.extras);
  if (record.timeframes) {
    // Set after the extras and by assignment, so real timeframes replace an extra of that name.
    // Without timeframes the key isn't written here.
    out["strategy_timeframes"] = to_json(*record.timeframes);
  }
}

void from_json(const Json& in, Coin& record) {
  require_object(in, "Coin");
  // These names must match the fields read below and written by `to_json`. A field missing from
  // this list would be read and also stored among the extras. The other record readers follow the
  // same rule.
  static constexpr std::string_view kDeclared[] = {"symbol", "price", "candles", "news", "chatter",
                                                   "strategy_timeframes"};
  // Clears what the caller's record held, so keys absent from the input yield defaults and not
  // leftovers, and old extras don't mix with new ones.
  record = Coin{};
  read_text(in, "symbol", record.symbol);
  read_real(in, "price", record.price);
  read_list(in, "candles", record.candles);
  read_texts(in, "news", record.news);
  read_texts(in, "chatter", record.chatter);
  read_extras(in, kDeclared, record.extras);
  const auto frames = in.find("strategy_timeframes");
  // Any other type leaves `timeframes` empty. The value isn't kept as an extra either, since its
  // key is declared.
  if (frames != in.end() && frames->is_object()) {
    record.timeframes = std::make_shared<const TimeframeResults>(timeframe_results_from_json(*frames));
  }
}

void to_json(Json& out, const Opportunity& record) {
  out = Json{{"symbol", record.symbol},
             {"price", record.price},
             {"move_pct", record.move_pct},
             {"volume_ratio", record.volume_ratio},
             {"reason", record.reason},
             {"score", record.score},
             {"ema_signal", record.ema_signal},
             {"ema9", record.ema9},
             {"ema21", record.ema21},
             {"strat_signal", record.strat_signal},
             {"strat_combo", record.strat_combo},
             {"strat_trigger", record.strat_trigger}};
  write_extras(out, record.extras);
}

void from_json(const Json& in, Opportunity& record) {
  require_object(in, "Opportunity");
  static constexpr std::string_view kDeclared[] = {"symbol",     "price", "move_pct", "volume_ratio",
                                                   "reason",     "score", "ema_signal", "ema9",
                                                   "ema21",      "strat_signal", "strat_combo",
                                                   "strat_trigger"};
  record = Opportunity{};
  read_text(in, "symbol", record.symbol);
  read_real(in, "price", record.price);
  read_real(in, "move_pct", record.move_pct);
  read_real(in, "volume_ratio", record.volume_ratio);
  read_text(in, "reason", record.reason);
  read_real(in, "score", record.score);
  read_text(in, "ema_signal", record.ema_signal);
  read_real(in, "ema9", record.ema9);
  read_real(in, "ema21", record.ema21);
  read_text(in, "strat_signal", record.strat_signal);
  read_text(in, "strat_combo", record.strat_combo);
  read_real(in, "strat_trigger", record.strat_trigger);
  read_extras(in, kDeclared, record.extras);
}

void to_json(Json& out, const ContextReport& record) {
  out = Json{{"symbol", record.symbol},
             {"catalyst", record.catalyst},
             {"market_context", record.market_context},
             {"impact", record.impact},
             {"confidence", record.confidence}};
  write_extras(out, record.extras);
}

void from_json(const Json& in, ContextReport& record) {
  require_object(in, "ContextReport");
  static constexpr std::string_view kDeclared[] = {"symbol", "catalyst", "market_context", "impact",
                                                   "confidence"};
  record = ContextReport{};
  read_text(in, "symbol", record.symbol);
  read_text(in, "catalyst", record.catalyst);
  read_text(in, "market_context", record.market_context);
  read_text(in, "impact", record.impact);
  read_real(in, "confidence", record.confidence);
  read_extras(in, kDeclared, record.extras);
}

void to_json(Json& out, const SentimentReport& record) {
  out = Json{{"symbol", record.symbol},   {"classification", record.classification},
             {"bullish", record.bullish}, {"bearish", record.bearish},
             {"hype", record.hype},       {"summary", record.summary}};
  write_extras(out, record.extras);
}

void from_json(const Json& in, SentimentReport& record) {
  require_object(in, "SentimentReport");
  static constexpr std::string_view kDeclared[] = {"symbol", "classification", "bullish",
                                                   "bearish", "hype",           "summary"};
  record = SentimentReport{};
  read_text(in, "symbol", record.symbol);
  read_text(in, "classification", record.classification);
  read_real(in, "bullish", record.bullish);
  read_real(in, "bearish", record.bearish);
  read_real(in, "hype", record.hype);
  read_text(in, "summary", record.summary);
  read_extras(in, kDeclared, record.extras);
}

void to_json(Json& out, const LevelReport& record) {
  out = Json{{"symbol", record.symbol}, {"trend", record.trend},       {"entry", record.entry},
             {"stop", record.stop},     {"target", record.target},     {"risk_pct", record.risk_pct},
             {"reward_pct", record.reward_pct}, {"risk_reward", record.risk_reward}};
  write_extras(out, record.extras);
}

void from_json(const Json& in, LevelReport& record) {
  require_object(in, "LevelReport");
  static constexpr std::string_view kDeclared[] = {"symbol",   "trend",      "entry",      "stop",
                                                   "target",   "risk_pct",   "reward_pct", "risk_reward"};
  record = LevelReport{};
  read_text(in, "symbol", record.symbol);
  read_text(in, "trend", record.trend);
  read_real(in, "entry", record.entry);
  read_real(in, "stop", record.stop);
  read_real(in, "target", record.target);
  read_real(in, "risk_pct", record.risk_pct);
  read_real(in, "reward_pct", record.reward_pct);
  read_real(in, "risk_reward", record.risk_reward);
  read_extras(in, kDeclared, record.extras);
}

void to_json(Json& out, const RiskDecision& record) {
  out = Json{{"symbol", record.symbol},
             {"approved", record.approved},
             {"position_pct", record.position_pct},
             {"reason", record.reason}};
  write_extras(out, record.extras);
}

void from_json(const Json& in, RiskDecision& record) {
  require_object(in, "RiskDecision");
  static constexpr std::string_view kDeclared[] = {"symbol", "approved", "position_pct", "reason"};
  record = RiskDecision{};
  read_text(in, "symbol", record.symbol);
  // An approval that isn't a JSON boolean is ignored and the default stands.
  read_flag(in, "approved", record.approved);
  read_real(in, "position_pct", record.position_pct);
  read_text(in, "reason", record.reason);
  read_extras(in, kDeclared, record.extras);
}

void to_json(Json& out, const TradeDecision& record) {
  out = Json{{"symbol", record.symbol},
             {"action", record.action},
             {"confidence", record.confidence},
             {"reason", record.reason},
             {"entry", optional_real(record.entry)},
             {"stop", optional_real(record.stop)},
             {"target", optional_real(record.target)},
             {"position_pct", record.position_pct}};
  write_extras(out, record.extras);
}

void from_json(const Json& in, TradeDecision& record) {
  require_object(in, "TradeDecision");
  static constexpr std::string_view kDeclared[] = {"symbol", "action", "confidence", "reason",
                                                   "entry",  "stop",   "target",     "position_pct"};
  record = TradeDecision{};
  read_text(in, "symbol", record.symbol);
  // An absent action keeps the default, but a present one must be valid: `get` runs the strict
  // action reader and its exception ends the whole read.
  if (auto found = in.find("action"); found != in.end()) {
    record.action = found->get<Action>();
  }
  read_real(in, "confidence", record.confidence);
  read_text(in, "reason", record.reason);
  read_optional_real(in, "entry", record.entry);
  read_optional_real(in, "stop", record.stop);
  read_optional_real(in, "target", record.target);
  read_real(in, "position_pct", record.position_pct);
  read_extras(in, kDeclared, record.extras);
}

void to_json(Json& out, const Position& record) {
  out = Json{{"symbol", record.symbol}, {"entry", record.entry},   {"quantity", record.quantity},
             {"stop", record.stop},     {"target", record.target}, {"position_pct", record.position_pct}};
  write_extras(out, record.extras);
}

void from_json(const Json& in, Position& record) {
  require_object(in, "Position");
  static constexpr std::string_view kDeclared[] = {"symbol", "entry",  "quantity",
                                                   "stop",   "target", "position_pct"};
  record = Position{};
  read_text(in, "symbol", record.symbol);
  read_real(in, "entry", record.entry);
  read_real(in, "quantity", record.quantity);
  read_real(in, "stop", record.stop);
  read_real(in, "target", record.target);
  read_real(in, "position_pct", record.position_pct);
  read_extras(in, kDeclared, record.extras);
}

void to_json(Json& out, const CityState& record) {
  out = Json{{"tick", record.tick},
             {"cash", record.cash},
             {"equity", record.equity},
             {"realized_pnl", record.realized_pnl},
             {"daily_loss", record.daily_loss},
             {"positions", record.positions}};
  write_extras(out, record.extras);
}

void from_json(const Json& in, CityState& record) {
  require_object(in, "CityState");
  static constexpr std::string_view kDeclared[] = {"tick",         "cash",       "equity",
                                                   "realized_pnl", "daily_loss", "positions"};
  record = CityState{};
  read_int(in, "tick", record.tick);
  read_real(in, "cash", record.cash);
  read_real(in, "equity", record.equity);
  read_real(in, "realized_pnl", record.realized_pnl);
  read_real(in, "daily_loss", record.daily_loss);
  // Entries that aren't objects are dropped silently, so the list can come back shorter than the
  // saved array.
  read_list(in, "positions", record.positions);
  read_extras(in, kDeclared, record.extras);
}

}  // namespace tavrin
