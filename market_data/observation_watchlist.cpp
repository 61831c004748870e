#include "market_data/observation_watchlist.h"

#include "market_data/provider_json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "platform/json_text.h"
#include "platform/state_json.h"
#include "trading_core/entry_strategies.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/trade_rotation.h"

namespace tavrin {

namespace {

using provider_json::member;

bool setting_on(const Json& settings, std::string_view key, bool fallback) {
  const Json& value = member(settings, key);
  return value.is_null() && !settings.contains(key) ? fallback : is_set(&value);
}

// The kept fields of the token's mapping (`to_json`), read from the record without building
// the whole mapping for every lease each pass.
Json token_snapshot(const TokenRecord& token) {
  static constexpr std::string_view kept[] = {"mint", "symbol", "name", "price", "market_cap", "liquidity",
                                              "dex",  "pair",   "chain", "url",  "discovered_at"};
  Json out = Json::object();
  Json scratch;
  for (const auto key : kept) {
    if (const Json* value = json_member(token, key, scratch)) {
      out[std::string(key)] = *value;
    }
  }
  return out;
}

std::unordered_map<std::string, double> times_from(const Json& value) {
  std::unordered_map<std::string, double> out;
  if (value.is_object()) {
    for (const auto& [mint, at] : value.items()) {
      if (at.is_number() && std::isfinite(at.get<double>())) {
        out[mint] = at.get<double>();
      }
    }
  }
  return out;
}

// The times as an object in mint order. The keys are distinct, so they are appended to the
// object's list in place: keyed insertion searches that list for each key, which for the
// thousands of waiting candidates was most of a save's time.
template <class Times, class TimeOf>
Json times_json(const Times& times, TimeOf time_of) {
  std::vector<std::pair<std::string_view, double>> sorted;
  sorted.reserve(times.size());
  for (const auto& [mint, value] : times) {
    sorted.emplace_back(mint, time_of(value));
  }
  std::sort(sorted.begin(), sorted.end());
  Json out = Json::object();
  Json::object_t& members = out.get_ref<Json::object_t&>();
  members.reserve(sorted.size());
  for (const auto& [mint, at] : sorted) {
    members.emplace_back(std::string(mint), Json(at));
  }
  return out;
}

}  // namespace

RecentEntriesReader recent_entries_from(TradeRotation& rotation) {
  return [&rotation](const std::string& account, double now_seconds) {
    MintTimes out;
    const std::shared_ptr<const RotationHistory> history = rotation.history(account, now_seconds);
    if (history) {
      for (const auto& [mint, entry] : *history) {
        if (entry.last_entry > 0) {
          out.emplace(mint, entry.last_entry);
        }
      }
    }
    return out;
  };
}

int64_t required_bars(const Json& settings) {
  const std::string primary = nonempty_string_at(settings, "primary_strategy", "momentum_breakout");
  int64_t smallest_window = 0;
  if (setting_on(settings, "enable_thestrat_strategy", false)) {
    smallest_window = 4;
  } else if (setting_on(settings, "enable_ema_strategy", false)) {
    smallest_window = 22;
  }
  return std::max<int64_t>(strategy_minimum(primary).value_or(0), smallest_window);
}

int64_t observation_seconds(const Json& settings, const EnvStore& env) {
  const int64_t base = (required_bars(settings) + 2) * 60;
  const std::string configured = std::string(trim_blanks(env.get_or("TAVRIN_PUMP_SCOUT_SECONDS", "")));
  if (configured.empty()) {
    return base;
  }
  const std::optional<long long> value = parse_integer(configured);
  if (!value) {
    return base;
  }
  return std::max<int64_t>(base, std::min<int64_t>(*value, OBSERVATION_MAX_SECONDS));
}

ObservationWatchlist::ObservationWatchlist(Storage& storage, const EnvStore& env, const Clock& clock,
                                           RecentEntriesReader recent_entries)
    : env_(env),
      clock_(clock),
      reader_(std::move(recent_entries)),
      writer_(storage, std::string(OBSERVATION_WATCHLIST_FILE), clock) {
  const Json saved = storage.load_json(OBSERVATION_WATCHLIST_FILE, Json::object());
  if (!saved.is_object()) {
    return;
  }
  if (const Json& policy = member(saved, "policy"); policy.is_array()) {
    policy_ = policy;
  }
  if (const Json& rows = member(saved, "rows"); rows.is_object()) {
    for (const auto& [mint, value] : rows.items()) {
      if (!value.is_object()) {
        continue;
      }
      ObservationLease lease;
      lease.mint = mint;
      lease.started = number(member(value, "started"));
      lease.until = number(member(value, "until"));
      const Json& lane = member(value, "lane");
      lease.lane = lane.is_string() ? lane.get<std::string>() : "signal";
      lease.token = member(value, "token");
      rows_.push_back(std::move(lease));
    }
  }
  seen_ = times_from(member(saved, "seen"));
  for (auto& [mint, since] : times_from(member(saved, "waiting_since"))) {
    waiting_since_.emplace(mint, Waiting{since, 0, 0});
  }
}

const MintTimes& ObservationWatchlist::recent_entries(const Json& settings, double now) {
  static const MintTimes none;
  if (!setting_on(settings, "prefer_untraded_tokens", true)) {
    return none;
  }
  const std::string account = nonempty_string_at(settings, "account", "paper");
  const bool due = !entries_valid_ || account != entries_account_ || now - entries_read_at_ >= RECENT_ENTRIES_CACHE_SECONDS ||
                   now < entries_read_at_;
  if (!due) {
    return entries_;
  }
  entries_read_at_ = now;
  entries_valid_ = true;
  try {
    MintTimes fresh;
    if (reader_) {
      for (auto& [mint, at] : reader_(account, now)) {
        if (std::isfinite(at) && at > 0) {
          fresh.emplace(mint, at);
        }
      }
    }
    entries_ = std::move(fresh);
  } catch (const std::exception&) {
    // An unreadable history keeps the cached entries of the same account.
    if (account != entries_account_) {
      entries_.clear();
    }
  }
  entries_account_ = account;
  return entries_;
}

std::vector<std::string> ObservationWatchlist::update(const std::vector<const TokenRecord*>& candidates,
                                                      const Json& settings, int slots, double now) {
  // 1. Lease length and policy; a changed policy only lengthens running leases.
  const int64_t length = observation_seconds(settings, env_);
  Json policy = Json::array({nonempty_string_at(settings, "primary_strategy", "momentum_breakout"),
                             setting_on(settings, "enable_ema_strategy", false),
                             setting_on(settings, "enable_thestrat_strategy", false), length});
  if (policy != policy_) {
    for (auto& lease : rows_) {
      if (lease.until > now) {
        const double started = std::isfinite(lease.started) && lease.started > 0 ? lease.started : now;
        lease.until = std::max(lease.until, started + static_cast<double>(length));
      }
    }
    policy_ = std::move(policy);
  }

  // 2. Candidates by mint; a later record replaces an earlier one in its place. Each is marked
  // with this pass in its waiting time (a new one starts waiting now), which is what tells
  // the current candidates apart below.
  const uint64_t pass = ++pass_;
  std::vector<const TokenRecord*> pool_order;
  std::vector<const Waiting*> pool_waiting;  // the waiting time of each, in the same place
  pool_order.reserve(candidates.size());
  pool_waiting.reserve(candidates.size());
  last_order_.begin_pass(candidates.size());
  for (const TokenRecord* record : candidates) {
    if (record == nullptr || record->mint.empty()) {
      continue;
    }
    WaitingEntry* const* known = last_order_.find(record->mint);
    WaitingEntry* entry = known != nullptr ? *known : nullptr;
    if (entry == nullptr) {
      entry = &*waiting_since_.try_emplace(record->mint.str(), Waiting{now, 0, 0}).first;
      // A candidate of the last pass met past where the walk looks (more candidates left in a
      // row than it looks past): the walk goes on after its old place, or every candidate
      // after the run would be hashed too. `at` is still the last pass's place here.
      if (entry->second.pass != 0 && entry->second.pass + 1 == pass) {
        last_order_.resume_after(entry->second.at);
      }
    }
    Waiting& waiting = entry->second;
    if (waiting.pass != pass) {
      waiting.pass = pass;
      waiting.at = pool_order.size();
      pool_order.push_back(record);
      pool_waiting.push_back(&waiting);
      last_order_.keep(record->mint, entry);
    } else {
      pool_order[waiting.at] = record;
    }
  }
  const auto candidate_of = [&](const std::string& mint) -> const TokenRecord* {
    const auto found = waiting_since_.find(mint);
    return found != waiting_since_.end() && found->second.pass == pass ? pool_order[found->second.at] : nullptr;
  };

  // 3. and 4. Drop ended leases; past the slot count keep the oldest.
  std::erase_if(rows_, [&](const ObservationLease& lease) {
    return candidate_of(lease.mint) == nullptr || !(lease.until > now);
  });
  const std::size_t slot_count = static_cast<std::size_t>(std::max(slots, 0));
  if (rows_.size() > slot_count) {
    std::vector<ObservationLease> kept = rows_;
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ObservationLease& a, const ObservationLease& b) { return a.started < b.started; });
    kept.resize(slot_count);
    std::unordered_set<std::string> keep;
    for (const auto& lease : kept) {
      keep.insert(lease.mint);
    }
    std::erase_if(rows_, [&](const ObservationLease& lease) { return keep.count(lease.mint) == 0; });
  }

  // 5. Waiting times of the current candidates only, kept in place: a candidate keeps its
  // earlier time, a new one started now (both in step 2), one that left is forgotten.
  std::erase_if(waiting_since_, [&](const auto& item) { return item.second.pass != pass; });

  // 6. Recent entries and the pool of unleased candidates.
  const MintTimes& entries = recent_entries(settings, now);
  const bool prefer_new = setting_on(settings, "prefer_untraded_tokens", true);
  const auto recently_entered = [&](const std::string& mint) {
    const auto found = entries.find(mint);
    return found != entries.end() && found->second > 0;
  };
  // Every lease left is a current candidate's (step 3): its waiting entry says so.
  for (const auto& lease : rows_) {
    if (const auto found = waiting_since_.find(lease.mint); found != waiting_since_.end()) {
      found->second.leased_pass = pass;
    }
  }
  // The pool, with what the lanes and the summary ask of each member, looked up once: the
  // pool is most of the registry, and the summary asked the same again after the lanes.
  // (Waiting times stay in place: only entries of earlier passes left the map in step 5.)
  struct Pooled {
    const TokenRecord* record;
    const Waiting* waiting;
    bool entered;
    bool taken = false;  // leased in this pass
  };
  std::vector<Pooled> pool;
  pool.reserve(pool_order.size());
  for (std::size_t i = 0; i < pool_order.size(); ++i) {
    const TokenRecord* record = pool_order[i];
    if (pool_waiting[i]->leased_pass != pass) {
      pool.push_back(Pooled{record, pool_waiting[i], recently_entered(record->mint.str())});
    }
  }

  const auto allocate = [&](Pooled& pooled, const char* lane) {
    ObservationLease lease;
    lease.mint = pooled.record->mint.str();
    lease.started = now;
    lease.until = now + static_cast<double>(length);
    lease.lane = lane;
    seen_[lease.mint] = now;
    pooled.taken = true;
    rows_.push_back(std::move(lease));
  };

  // 7. Coverage lane.
  const std::size_t target = slot_count == 0 ? 0 : std::max<std::size_t>(1, (slot_count + 1) / 2);
  const std::size_t coverage_now =
      static_cast<std::size_t>(std::count_if(rows_.begin(), rows_.end(), [](const ObservationLease& l) { return l.lane == "coverage"; }));
  std::size_t free_slots = slot_count > rows_.size() ? slot_count - rows_.size() : 0;
  const std::size_t coverage_grants = std::min(free_slots, target > coverage_now ? target - coverage_now : 0);
  if (coverage_grants > 0) {
    struct CoverageKey {
      int traded;
      double seen;
      double waiting;
      std::string_view mint;
      Pooled* pooled;
    };
    std::vector<CoverageKey> keys;
    keys.reserve(pool.size());
    for (Pooled& pooled : pool) {
      const std::string& mint = pooled.record->mint.str();
      const auto seen = seen_.find(mint);
      keys.push_back(CoverageKey{prefer_new && pooled.entered ? 1 : 0,
                                 seen != seen_.end() ? seen->second : -std::numeric_limits<double>::infinity(),
                                 pooled.waiting->since, mint, &pooled});
    }
    const std::size_t take = std::min(coverage_grants, keys.size());
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(take), keys.end(),
                      [](const CoverageKey& a, const CoverageKey& b) {
                        return std::tie(a.traded, a.seen, a.waiting, a.mint) < std::tie(b.traded, b.seen, b.waiting, b.mint);
                      });
    for (std::size_t i = 0; i < take; ++i) {
      allocate(*keys[i].pooled, "coverage");
    }
  }

  // 8. Signal lane.
  free_slots = slot_count > rows_.size() ? slot_count - rows_.size() : 0;
  if (free_slots > 0) {
    struct SignalKey {
      int ready;
      double score;
      double turnover;
      double volume;
      Pooled* pooled;
    };
    std::vector<SignalKey> keys;
    for (Pooled& pooled : pool) {
      if (pooled.taken) {
        continue;
      }
      const TokenRecord* record = pooled.record;
      const bool ready = record->primary_setup && record->primary_setup->is_object() &&
                         is_set(&member(*record->primary_setup, "data_ready"));
      const double score = record->candidate_rank && record->candidate_rank->is_object()
                               ? num(member(*record->candidate_rank, "score"))
                               : 0.0;
      double volume = record->volume ? record->volume->get("m5").value_or(0.0) : 0.0;
      volume = std::isfinite(volume) ? volume : 0.0;
      double liquidity = record->liquidity.value_or(0.0);
      liquidity = std::isfinite(liquidity) ? liquidity : 0.0;
      keys.push_back(SignalKey{ready ? 1 : 0, score, std::min(volume / std::max(liquidity, 1000.0), 5.0), volume, &pooled});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const SignalKey& a, const SignalKey& b) {
      return std::tie(a.ready, a.score, a.turnover, a.volume) > std::tie(b.ready, b.score, b.turnover, b.volume);
    });
    for (std::size_t i = 0; i < keys.size() && i < free_slots; ++i) {
      allocate(*keys[i].pooled, "signal");
    }
  }

  // 10. Token snapshots; a day-old allocation is forgotten.
  for (auto& lease : rows_) {
    if (const TokenRecord* record = candidate_of(lease.mint)) {
      lease.token = token_snapshot(*record);
    }
  }
  std::erase_if(seen_, [&](const auto& item) { return now - item.second >= OBSERVATION_SEEN_SECONDS; });

  // 11. Summary.
  int64_t coverage = 0;
  int64_t active_without_entry = 0;
  for (const auto& lease : rows_) {
    coverage += lease.lane == "coverage" ? 1 : 0;
    active_without_entry += recently_entered(lease.mint) ? 0 : 1;
  }
  // Waiting: the candidates without a lease, that is the pool but those leased in this pass.
  int64_t waiting_count = 0;
  int64_t waiting_without_entry = 0;
  for (const Pooled& pooled : pool) {
    if (!pooled.taken) {
      ++waiting_count;
      waiting_without_entry += pooled.entered ? 0 : 1;
    }
  }
  summary_ = Json::object();
  summary_["slots"] = static_cast<int64_t>(slot_count);
  summary_["active"] = static_cast<int64_t>(rows_.size());
  summary_["coverage_lanes"] = coverage;
  summary_["waiting"] = waiting_count;
  summary_["waiting_without_recent_entry"] = waiting_without_entry;
  summary_["active_without_recent_entry"] = active_without_entry;
  summary_["warmup_seconds"] = length;

  // 12. Save at most every 30 s; the writer renders and writes off the market lock. Content
  // equal to the last save's is not written again, unless that write failed.
  if (last_save_ == 0.0 || now - last_save_ >= OBSERVATION_SAVE_SECONDS || now < last_save_) {
    last_save_ = now;
    auto content = std::make_shared<const Json>(file_json());
    if (saved_ == nullptr || writer_.last_failed() || *content != *saved_) {
      saved_ = content;
      writer_.submit([content] { return dump_state_json(*content); });
    }
  }

  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& lease : rows_) {
    out.push_back(lease.mint);
  }
  return out;
}

Json ObservationWatchlist::file_json() const {
  Json rows = Json::object();
  for (const auto& lease : rows_) {
    Json value = Json::object();
    value["started"] = lease.started;
    value["until"] = lease.until;
    value["lane"] = lease.lane;
    value["token"] = lease.token.is_object() ? lease.token : Json::object();
    rows[lease.mint] = std::move(value);
  }
  Json out = Json::object();
  out["policy"] = policy_;
  out["rows"] = std::move(rows);
  out["seen"] = times_json(seen_, [](double at) { return at; });
  out["waiting_since"] = times_json(waiting_since_, [](const Waiting& waiting) { return waiting.since; });
  return out;
}

}  // namespace tavrin
