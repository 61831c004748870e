// `TokenFeed`: the dashboard's versioned token list. Each client sends the version it holds;
// one version behind it gets only the rows that changed and the mints that left, at the
// current version nothing, anything else (first call, missed versions, a feed of another
// process) the whole list. The listing is rebuilt at most once per 0.75 s for all clients
// together, or at once when the discovery generation changes.
//
// Besides the full rows the feed keeps a brief form of each (`FeedView::Table`): only the
// fields the dashboard's token table, setup list and chart title show, and, for a token whose
// quote is validated and priced, without its price, quote time, market cap and liquidity,
// which the live-updates stream publishes with every change. The brief rows have their own
// versions and deltas, compared on their own text, so a moving price alone changes no brief
// row. The full form stays what it is for every caller that does not ask for the brief one.
// Each form keeps its own rows and is rebuilt only when it is asked for: the page follows the
// brief form alone, and building every changed record's full text for it each time (most
// records' prices move between two polls) was most of a rebuild.
//
// Rows are kept as their JSON text, a full row beside a copy of the record it was built from
// and its momentum, a brief row beside only the fields that reach it (`TableRowSource`). A
// rebuild walks the registry under the market lock; a record whose change stamp is the one
// its row was last found current with is passed over, any other is compared with what its row
// keeps in the fields that reach a row of its form (no copy, no text for an unchanged record;
// a refreshed rank or cache is no change, nor, for a brief row, a streamed quote's new price),
// and only the records that differ are copied (a brief row's few fields alone); their rows
// are built and written after the lock, and a row counts as changed only when its text
// differs. A change of the settings (the scope verdict depends on them) builds every row
// again. A reply is put together from the kept texts without building JSON values, so
// thousands of tokens stay cheap to serve.
//
// Thread-safety: one plain lock held for a whole call, the rebuild included (which takes the
// market lock inside): concurrent clients wait for one rebuild and share it. Lock order:
// platform/lock_order.h (token feed lock -> market lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/discovery_policy.h"
#include "trading_core/token_record.h"

namespace tavrin {

class LiveMarket;

// Seconds between two rebuilds under one discovery generation.
inline constexpr double TOKEN_FEED_REBUILD_S = 0.75;

using FeedRow = std::shared_ptr<const std::string>;  // one row's JSON text

// The feed row of a listing row: its public form without `candidate_rank`, `quality_checks`
// and `quality_missing`, as JSON text.
std::string feed_row_text(TokenRecord listing_row);

// Which rows a reply carries: the full feed rows, or their brief table form (above).
enum class FeedView { Full, Table };

// The brief table form of a listing row as JSON text: `mint`, `symbol`, `name`, `url`,
// `pair_url`, `quote_validation_status`, `quote_wait_reason`, `price`, `price_updated_at`,
// `market_cap`, `liquidity`, `quality_eligible`, `scout_discovery_state`, `quality_reason`,
// `scout_scope_reason`, `discovery_reason` and `primary_setup` reduced to `triggered`,
// `score`, `available_bars`, `required_bars` and `reason`, each when present. A row whose
// `quote_validation_status` is "validated" with a price above 0 leaves out `price`,
// `price_updated_at`, `market_cap` and `liquidity`.
std::string feed_table_row_text(const TokenRecord& listing_row);

// What a brief table row is built from, kept beside the row in place of a copy of the record:
// the typed fields that reach the row, the untyped members of the shown names that it would
// show (those whose typed twin is empty), and the setup cut to its shown members. A record copy
// kept per row held every field of 5,000 records, and kept alive the trees (setups, untyped
// fields) that writers had since replaced in the registry.
//
// `setup_from` and `extras_from` note the record's shared setup and untyped fields the source
// was last found to agree with, so a record whose setup and untyped fields are still those
// needs neither compared member by member. Plain value; needs no lock.
struct TableRowSource {
  Text mint;
  OptText symbol;
  OptText name;
  OptText url;
  OptText quote_validation_status;
  OptText quote_wait_reason;
  std::optional<double> price;
  std::optional<int64_t> price_updated_at;
  std::optional<double> market_cap;
  std::optional<double> liquidity;
  std::optional<bool> quality_eligible;
  OptText scout_discovery_state;
  OptText quality_reason;
  OptText scout_scope_reason;
  OptText discovery_reason;
  // (place among the shown names, value) in the order of the names.
  std::vector<std::pair<uint8_t, Json>> untyped;
  SharedJson setup;  // the shown members of a setup that is a mapping; null for any other
  SharedJsonMark setup_from;
  SharedJsonMark extras_from;

  // Reads a record in place: for a registry record the market lock must be held. With the
  // source `before` of the record's previous row, a setup that row's source agreed with is
  // shared from it instead of being cut again.
  static TableRowSource of(const TokenRecord& record, const TableRowSource* before = nullptr);
  // Whether the record still holds the setup (or, lacking one, the untyped fields) this
  // source was last found to agree with: its shown setup is then `setup` as it is.
  bool setup_agreed(const TokenRecord& record) const {
    return same_shared(setup_from, record.primary_setup) && (record.primary_setup || same_shared(extras_from, record.extras));
  }
  // Whether `record` gives the same source, passing over the streamed quote's price, quote
  // time, market cap and liquidity while both quotes are validated and priced (no brief row
  // shows them then). `discovery_reason` takes no part: a listing row shows the scope check's
  // reason, which the feed follows by the scope verdict. For a registry record the market
  // lock must be held.
  bool same_row_fields(const TokenRecord& record) const;
  // Notes the shared parts of `record`, found to give the same row, as the ones agreed with.
  // A mark is assigned only when it differs: most records keep their setup and untyped
  // fields for many rebuilds, and each assignment is two atomic updates on a control block
  // that the registry's writers share.
  void agreed_with(const TokenRecord& record) {
    if (!same_shared(setup_from, record.primary_setup)) {
      setup_from = record.primary_setup;
    }
    if (!same_shared(extras_from, record.extras)) {
      extras_from = record.extras;
    }
  }
};

// The brief row of `source` as JSON text (the form `feed_table_row_text` describes). With a
// `listing_reason` it is the row of the source's listing row: that reason (the scope check's)
// as its `discovery_reason`, and an absent or empty address as the coin page of the mint.
std::string table_row_text(const TableRowSource& source,
                           std::optional<std::string_view> listing_reason = std::nullopt);

struct TokenFeedReply {
  int64_t version = 0;
  bool full = true;
  std::vector<FeedRow> tokens;
  std::vector<std::string> removed;
  std::string epoch;
  int64_t generation = 0;

  // {version, full, tokens, removed, epoch, generation}.
  std::string to_text() const;
  Json to_json() const { return Json::parse(to_text()); }
};

class TokenFeed {
 public:
  explicit TokenFeed(const Clock& clock) : clock_(clock) {}
  TokenFeed(const TokenFeed&) = delete;
  TokenFeed& operator=(const TokenFeed&) = delete;

  // The reply for a client at version `since` (-1: none) of the `view` form; each form has
  // its own versions.
  TokenFeedReply response(const LiveMarket& market, int64_t since, FeedView view = FeedView::Full);

  int64_t version(FeedView view = FeedView::Full) const;
  int64_t previous(FeedView view = FeedView::Full) const;

 private:
  // One listed mint: its row and what the row was built from.
  struct Kept {
    std::shared_ptr<const TokenRecord> source;  // full rows: copy of the registry record
    TableRowSource brief;                       // brief rows: the fields that reach them
    // The registry record's change stamp when it was last found to give this row: while the
    // record shows it, the row is current without comparing the record.
    ChangeStamp stamp;
    double momentum = 0.0;
    // The scope verdict of `source` (brief rows only): a row's scope reason follows from it.
    ScopeVerdict verdict = ScopeVerdict::InScope;
    FeedRow row;        // the row's text in its form
    uint64_t seen = 0;  // the last rebuild that met the mint in the registry
  };

  // What a rebuild met at one place of the registry: the mint and its kept row, so that the
  // next walk finds the row without hashing the mint while the place holds it, and where the
  // record and the row were, so that the walk asks for them a few places ahead (a walk that met
  // each only as it came to it waited on memory at every place; the pointers are never
  // followed). `kept` holds until a row leaves (then every place is forgotten).
  struct Place {
    Text mint;
    Kept* kept = nullptr;
    const TokenRecord* record = nullptr;
    const void* hidden_at = nullptr;  // the record's hidden flag, a few lines into it
    const void* stamp_at = nullptr;   // the kept row's stamp
  };

  // One form's rows, versions and the rows of its last change.
  struct Form {
    std::unordered_map<std::string, Kept> rows;  // mint -> row
    std::vector<Place> places;                   // by place in the registry's order
    int64_t version = 0;
    int64_t previous = -1;
    std::vector<FeedRow> order;  // the rows in listing order
    std::vector<FeedRow> changed;
    std::vector<std::string> removed;
    double updated = 0.0;  // monotonic seconds of the last rebuild
    std::optional<std::pair<std::string, int64_t>> generation;
    std::optional<Json> settings;  // the settings the kept rows were built with
    uint64_t rebuilds = 0;
  };

  Form& form_of(FeedView view) { return view == FeedView::Table ? table_ : full_; }
  const Form& form_of(FeedView view) const { return view == FeedView::Table ? table_ : full_; }
  static void rebuild(Form& form, FeedView view, const LiveMarket& market, const std::pair<std::string, int64_t>& pair,
                      double now);

  const Clock& clock_;
  mutable std::mutex lock_;
  // Under `lock_`.
  Form full_;
  Form table_;
};

}  // namespace tavrin
