/*
 * Samples candidate tokens into SQLite and later records how far their prices moved after 1, 5 and
 * 15 minutes. `observe` does a whole pass in one transaction: it picks the freshly priced tokens,
 * writes follow-ups for older samples, inserts new samples and deletes expired ones. `decision`
 * then labels a mint's recent samples, and `export_samples` returns samples newest first with
 * their follow-ups. These three hold `lock_` throughout and call `db`, which locks it again, so
 * the mutex must be re-entrant. Between `close_db` and `reopen_db` they raise.
 */
#include "market_data/candidate_outcomes.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "market_data/candidate_ranking.h"
#include "platform/errors.h"
#include "platform/state_json.h"

namespace tavrin {

namespace {

// In seconds. The first and last values also fix the age bounds of the sample query in `observe`,
// so change them together.
constexpr std::array<int64_t, 3> HORIZONS = {60, 300, 900};
constexpr int64_t FOLLOWUP_WINDOW_MS = 60000;

}  // namespace

CandidateOutcomes::CandidateOutcomes(const std::filesystem::path& path) : path_(path) {
  open(std::chrono::milliseconds(10000));
}

CandidateOutcomes::~CandidateOutcomes() = default;

void CandidateOutcomes::open(std::chrono::milliseconds busy_timeout) {
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path());
  }
  auto db = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               static_cast<int>(busy_timeout.count()));
  // Run before the transaction begins, because SQLite cannot switch to WAL inside one.
  db->exec("PRAGMA journal_mode=WAL");
  SQLite::Transaction transaction(*db);
  db->exec(
      "CREATE TABLE IF NOT EXISTS candidate_samples (id INTEGER PRIMARY KEY, mint TEXT, ts INTEGER, price REAL, "
      "score REAL, signals TEXT, decision TEXT DEFAULT 'not inspected')");
  db->exec(
      "CREATE TABLE IF NOT EXISTS candidate_followups (sample_id INTEGER, horizon INTEGER, ts INTEGER, price REAL, "
      "return_pct REAL, PRIMARY KEY (sample_id, horizon))");
  db->exec("CREATE INDEX IF NOT EXISTS candidate_time ON candidate_samples(ts)");
  transaction.commit();
  // Assigned only once the schema is committed, so a failed open leaves no half-prepared
  // connection in use.
  db_ = std::move(db);
}

// The returned reference outlives this guard, so callers hold `lock_` themselves for as long as
// they use it; otherwise `close_db` could destroy the connection under them.
SQLite::Database& CandidateOutcomes::db() {
  std::lock_guard guard(lock_);
  if (!db_) {
    throw RuntimeError("Candidate outcome database is closed");
  }
  return *db_;
}

void CandidateOutcomes::close_db() {
  std::lock_guard guard(lock_);
  db_.reset();
}

void CandidateOutcomes::reopen_db(std::chrono::milliseconds busy_timeout) {
  std::lock_guard guard(lock_);
  // The old connection is closed first; if `open` then throws, `db_` stays empty and later calls
  // raise.
  db_.reset();
  open(busy_timeout);
}

void CandidateOutcomes::observe(const std::vector<TokenRecord>& tokens, int64_t now_ms) {
  std::lock_guard guard(lock_);
  // Zero means no pass yet. A clock that moved back starts a pass at once instead of waiting to
  // catch up with the old time.
  if (last_sample_ != 0 && now_ms - last_sample_ < CANDIDATE_SAMPLE_INTERVAL_MS && now_ms >= last_sample_) {
    return;
  }
  // Stamped before the work, so a pass that fails also waits out the interval.
  last_sample_ = now_ms;

  // Fresh tokens; a later record of a mint replaces the earlier one in its place.
  std::vector<const TokenRecord*> fresh;
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& token : tokens) {
    if (token.mint.empty() || !token.quote_validation_status || *token.quote_validation_status != "validated" ||
        !token.price || !std::isfinite(*token.price) || !(*token.price > 0) || !token.price_updated_at) {
      continue;
    }
    const int64_t age = now_ms - *token.price_updated_at;
    if (age < 0 || age > FRESH_PRICE_MS) {
      continue;
    }
    // `try_emplace` leaves a known mint's index alone: records A, B and a later A give the list
    // later A, B.
    const auto [at, inserted] = position.try_emplace(token.mint.str(), fresh.size());
    if (inserted) {
      fresh.push_back(&token);
    } else {
      fresh[at->second] = &token;
    }
  }

  SQLite::Database& conn = db();
  // An exception before the commit rolls back follow-ups, samples and deletions together;
  // `last_sample_` and `cursor_` are not rolled back.
  SQLite::Transaction transaction(conn);

  // Follow-ups of the samples of the last 16 minutes whose mint has a fresh price now.
  {
    SQLite::Statement samples(conn, "SELECT id, mint, ts, price FROM candidate_samples WHERE ts BETWEEN ? AND ?");
    // 960000 ms is the longest horizon, 900 s, plus its 60 s window; the upper bound is the
    // shortest horizon. Samples outside these ages can match no horizon.
    samples.bind(1, static_cast<int64_t>(now_ms - 960000));
    samples.bind(2, static_cast<int64_t>(now_ms - 60000));
    // The primary key on sample and horizon makes the first follow-up stay: after passes at ages
    // 62 s and 92 s, the 60 s horizon keeps the price seen at 62 s.
    SQLite::Statement insert(conn,
                             "INSERT OR IGNORE INTO candidate_followups (sample_id, horizon, ts, price, return_pct) "
                             "VALUES (?, ?, ?, ?, ?)");
    while (samples.executeStep()) {
      const auto found = position.find(samples.getColumn(1).getString());
      if (found == position.end()) {
        continue;
      }
      const int64_t age = now_ms - samples.getColumn(2).getInt64();
      const double sample_price = samples.getColumn(3).getDouble();
      const double price = *fresh[found->second]->price;
      for (const int64_t horizon : HORIZONS) {
        // The windows are 60 to 120 s, 300 to 360 s and 900 to 960 s. A sample aged 200 s gets
        // nothing in this pass, and a window without a fresh price leaves that follow-up absent.
        if (age < horizon * 1000 || age > horizon * 1000 + FOLLOWUP_WINDOW_MS) {
          continue;
        }
        insert.bind(1, samples.getColumn(0).getInt64());
        insert.bind(2, horizon);
        insert.bind(3, static_cast<int64_t>(now_ms));
        insert.bind(4, price);
        if (sample_price > 0 && std::isfinite(sample_price)) {
          // From 2.0 to 2.5 gives 25.0 percent.
          insert.bind(5, (price / sample_price - 1.0) * 100.0);
        } else {
          // Binds NULL. This must be explicit, since a reset keeps bindings and the previous row's
          // return would be written again.
          insert.bind(5);
        }
        insert.exec();
        insert.reset();
      }
    }
  }

  // The top by score, then a rotating window of the rest by mint.
  const auto score_of = [](const TokenRecord* token) {
    return token->candidate_rank && token->candidate_rank->is_object() && token->candidate_rank->contains("score")
               ? num(token->candidate_rank->at("score"))
               : 0.0;
  };
  std::vector<const TokenRecord*> ranked = fresh;
  // Stable, so equal scores, including the 0 of unranked tokens, keep their order from `fresh`.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](const TokenRecord* a, const TokenRecord* b) { return score_of(a) > score_of(b); });
  const std::size_t top = std::min(ranked.size(), CANDIDATE_TOP_SAMPLES);
  std::vector<const TokenRecord*> chosen(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(top));
  std::vector<const TokenRecord*> rest(ranked.begin() + static_cast<std::ptrdiff_t>(top), ranked.end());
  // Mint order does not depend on scores, so the cursor walks a steady sequence from pass to pass.
  std::sort(rest.begin(), rest.end(), [](const TokenRecord* a, const TokenRecord* b) { return a->mint < b->mint; });
  if (!rest.empty()) {
    // The remainder may have shrunk since the last pass, which would leave the cursor past its
    // end.
    const std::size_t start = cursor_ < rest.size() ? cursor_ : 0;
    const std::size_t take = std::min(rest.size(), CANDIDATE_ROTATION_SAMPLES);
    for (std::size_t i = 0; i < take; ++i) {
      // Wraps round: five tokens, start 4 and take 3 give indexes 4, 0 and 1. As `take` is at most
      // the size, no token is chosen twice.
      chosen.push_back(rest[(start + i) % rest.size()]);
    }
    cursor_ = (cursor_ + CANDIDATE_ROTATION_SAMPLES) % rest.size();
  } else {
    cursor_ = 0;
  }

  {
    SQLite::Statement insert(conn,
                             "INSERT INTO candidate_samples (mint, ts, price, score, signals, decision) "
                             "VALUES (?, ?, ?, ?, ?, 'not inspected')");
    for (const TokenRecord* token : chosen) {
      const Json signals = token->candidate_rank ? *token->candidate_rank : Json::object();
      insert.bind(1, token->mint.str());
      insert.bind(2, static_cast<int64_t>(now_ms));
      insert.bind(3, *token->price);
      insert.bind(4, score_of(token));
      insert.bind(5, dump_state_json(signals));
      insert.exec();
      insert.reset();
    }
  }

  // Seven days of history.
  const int64_t oldest = now_ms - CANDIDATE_RETENTION_MS;
  // Follow-ups go first, because their subquery finds them through the sample rows; the other
  // order would leave them orphaned.
  SQLite::Statement drop_followups(
      conn, "DELETE FROM candidate_followups WHERE sample_id IN (SELECT id FROM candidate_samples WHERE ts < ?)");
  drop_followups.bind(1, oldest);
  drop_followups.exec();
  SQLite::Statement drop_samples(conn, "DELETE FROM candidate_samples WHERE ts < ?");
  drop_samples.bind(1, oldest);
  drop_samples.exec();
  transaction.commit();
}

void CandidateOutcomes::decision(std::string_view mint, int64_t now_ms, std::string_view label) {
  std::lock_guard guard(lock_);
  SQLite::Database& conn = db();
  // Labels every sample of the mint from the last 60 s, replacing an earlier label; when none
  // matches, nothing changes and nothing is raised.
  SQLite::Statement update(conn, "UPDATE candidate_samples SET decision = ? WHERE mint = ? AND ts >= ?");
  update.bind(1, std::string(label));
  update.bind(2, std::string(mint));
  update.bind(3, static_cast<int64_t>(now_ms - 60000));
  update.exec();
}

Json CandidateOutcomes::export_samples(int64_t limit) {
  std::lock_guard guard(lock_);
  SQLite::Database& conn = db();
  Json samples = Json::array();
  SQLite::Statement query(conn,
                          "SELECT id, mint, ts, price, score, signals, decision FROM candidate_samples "
                          "ORDER BY ts DESC, id DESC LIMIT ?");
  // SQLite reads a negative LIMIT as no limit, so a negative argument is turned into zero rows.
  query.bind(1, std::max<int64_t>(limit, 0));
  SQLite::Statement followups(
      conn, "SELECT horizon, ts, price, return_pct FROM candidate_followups WHERE sample_id = ? ORDER BY horizon");
  while (query.executeStep()) {
    Json sample = Json::object();
    sample["mint"] = query.getColumn(1).getString();
    sample["timestamp_ms"] = query.getColumn(2).getInt64();
    sample["price"] = query.getColumn(3).getDouble();
    sample["score"] = query.getColumn(4).getDouble();
    try {
      sample["signals"] = parse_state_json(query.getColumn(5).getString());
    } catch (const std::exception&) {
      // Unreadable signals become null, so one bad row does not fail the whole export.
      sample["signals"] = nullptr;
    }
    sample["inspection"] = query.getColumn(6).getString();
    Json list = Json::array();
    followups.bind(1, query.getColumn(0).getInt64());
    while (followups.executeStep()) {
      Json item = Json::object();
      item["horizon_seconds"] = followups.getColumn(0).getInt64();
      item["timestamp_ms"] = followups.getColumn(1).getInt64();
      item["price"] = followups.getColumn(2).getDouble();
      // Null marks a return that could not be computed, distinct from a price that did not move.
      item["return_pct"] = followups.getColumn(3).isNull() ? Json(nullptr) : Json(followups.getColumn(3).getDouble());
      list.push_back(std::move(item));
    }
    // The statement is reused for the next sample, and SQLite refuses new bindings until it is
    // reset.
    followups.reset();
    sample["followups"] = std::move(list);
    samples.push_back(std::move(sample));
  }
  Json out = Json::object();
  out["version"] = CANDIDATE_OUTCOMES_VERSION;
  out["description"] = CANDIDATE_OUTCOMES_DESCRIPTION;
  out["samples"] = std::move(samples);
  return out;
}

}  // namespace tavrin
