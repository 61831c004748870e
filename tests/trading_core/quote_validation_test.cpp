/*
 * Tests two layers of quote checking. QuoteValidator is fed timed quotes and decides on each by
 * what it remembers for the mint: the accepted quote, one pending quote, and the latest of each
 * source family; the scenario tables replay such sequences in order, with times counted from T0.
 * The second half calls stateless checks on token records and recorded price points, with ages
 * counted back from NOW. Many rows come in pairs one millisecond apart, so they fix on which side
 * of a limit equality falls.
 */
#include "trading_core/quote_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tavrin {

// GoogleTest finds this by argument-dependent lookup, so it stands in the outer namespace and not
// among the test helpers. Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const QuoteCheck& check, std::ostream* out) { *out << "{" << check.passed << ", \"" << check.reason << "\"}"; }

namespace quote_validation_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::string_view DEX = SOURCE_DEXSCREENER;
constexpr std::string_view TRADE = SOURCE_PUMPPORTAL_TRADE;
constexpr std::string_view CURVE = SOURCE_PUMP_BONDING_CURVE;
constexpr std::string_view HELIUS = SOURCE_HELIUS_TRADE;
// Short names for the verdicts keep a scenario on one line. HELD means the quote was refused for
// now but may be confirmed by a later one; ORDER means it came too late.
constexpr std::string_view OK = REASON_VALIDATED_QUOTE;
constexpr std::string_view ORDER = REASON_OUT_OF_ORDER_QUOTE;
constexpr std::string_view HELD = REASON_INCONSISTENT_QUOTE;
constexpr std::string_view MINT = "So1anaMint1111111111111111111111111111111pump";
constexpr std::string_view POOL_A = "PoolA111111111111111111111111111111111111111";
constexpr std::string_view POOL_B = "PoolB111111111111111111111111111111111111111";
// A double, as review() is also given NaN stamps below; whole milliseconds of this size are
// represented exactly.
constexpr double T0 = 1'700'000'000'000.0;

// One step of a scenario: what arrives, when, and the reason review() must give. An empty pool
// means the pool is unknown.
struct Quote {
  std::string_view source;
  std::string_view pool;
  double price;
  double at;  // ms after T0
  std::string_view reason;
};

struct Scenario {
  std::string name;
  std::vector<Quote> quotes;
};

// Reviews the quotes in order for the one MINT. State carries over from quote to quote, so a
// single wrong verdict can make later ones fail as well; the index in the message shows where it
// began. A quote is accepted exactly when its reason is OK.
void run(QuoteValidator& validator, const Scenario& scenario) {
  for (std::size_t i = 0; i < scenario.quotes.size(); ++i) {
    const Quote& q = scenario.quotes[i];
    const QuoteReview verdict = validator.review(MINT, q.price, T0 + q.at, q.source, q.pool);
    EXPECT_EQ(verdict.reason, q.reason) << scenario.name << ", quote " << i;
    EXPECT_EQ(verdict.accepted, q.reason == OK) << scenario.name << ", quote " << i;
  }
}

// A first quote sets the reference price. On one feed a move of 20% passes and 30% is held; after
// a change of family or of known pool 12% is already held. A held quote gets through by a stable
// repeat from its own source, by agreement of another family, or, for DexScreener replacing
// another feed, once the old accepted quote has aged.
TEST(QuoteValidatorReview, Rules) {
  // A stable repeat comes 1 to 15 s after the pending quote and within 5% of it. Held at 10,000
  // ms, a repeat at 10,999 is too early and leaves the pending time alone, so 11,000 passes. A
  // move from 1.30 to 1.40 is 7.7%, so it starts a new wait at 3,000 and 4,000 passes. In the
  // DexScreener take-over, 15,000 ms is still held although the repeat is stable, because the
  // accepted quote must be older than 15 s.
  const std::vector<Scenario> scenarios{
      {"first quote accepted whatever it is", {{HELIUS, "", 123.0, 0, OK}}},
      {"same time passes, one ms earlier is out of order",
       {{DEX, POOL_A, 1.0, 1000, OK}, {DEX, POOL_A, 1.01, 1000, OK}, {DEX, POOL_A, 1.0, 999, ORDER}}},
      {"a family's newer refused quote still orders that family",
       {{DEX, "", 1.0, 0, OK}, {TRADE, "", 2.0, 5000, HELD}, {DEX, "", 1.0, 3000, OK}, {TRADE, "", 1.0, 4000, ORDER}}},
      {"same feed jump held, stable repeat 5 s later accepted",
       {{DEX, POOL_A, 1.0, 0, OK}, {DEX, POOL_A, 1.30, 20000, HELD}, {DEX, POOL_A, 1.31, 25000, OK}}},
      {"same feed jump: 30 s after is still watched, 30.001 s is not",
       {{DEX, POOL_A, 1.0, 0, OK}, {DEX, POOL_A, 1.40, 30000, HELD}, {DEX, POOL_A, 1.0, 30001, OK},
        {DEX, POOL_A, 1.40, 60002, OK}}},
      {"a repeat under 1 s is not stable and keeps the earlier pending time",
       {{DEX, POOL_A, 1.0, 0, OK}, {DEX, POOL_A, 1.30, 10000, HELD}, {DEX, POOL_A, 1.30, 10999, HELD},
        {DEX, POOL_A, 1.30, 11000, OK}}},
      {"a repeat 15 s after the pending quote is stable",
       {{DEX, POOL_A, 1.0, 0, OK}, {DEX, POOL_A, 1.30, 1000, HELD}, {DEX, POOL_A, 1.30, 16000, OK}}},
      {"a pending quote older than 15 s is replaced, not confirmed",
       {{DEX, POOL_A, 1.0, 0, OK}, {DEX, POOL_A, 1.30, 1000, HELD}, {DEX, POOL_A, 1.30, 16001, HELD},
        {DEX, POOL_A, 1.30, 17001, OK}}},
      {"a repeat more than 5 % from the pending quote replaces it",
       {{DEX, POOL_A, 1.0, 0, OK}, {DEX, POOL_A, 1.30, 1000, HELD}, {DEX, POOL_A, 1.40, 3000, HELD},
        {DEX, POOL_A, 1.40, 3500, HELD}, {DEX, POOL_A, 1.40, 4000, OK}}},
      {"a Helius trade never confirms itself; another family's agreement does",
       {{HELIUS, POOL_A, 1.0, 0, OK}, {HELIUS, POOL_A, 1.30, 20000, HELD}, {HELIUS, POOL_A, 1.31, 25000, HELD},
        {DEX, POOL_A, 1.31, 26000, OK}}},
      {"corroboration: another family within 10 s and 5 %",
       {{DEX, "", 1.0, 0, OK}, {TRADE, "", 1.5, 1000, HELD}, {DEX, "", 1.45, 11000, OK}}},
      {"corroboration: 10.001 s is too old",
       {{DEX, "", 1.0, 0, OK}, {TRADE, "", 1.5, 1000, HELD}, {DEX, "", 1.45, 11001, HELD}}},
      {"corroboration: more than 5 % away does not agree",
       {{DEX, "", 1.0, 0, OK}, {TRADE, "", 1.5, 1000, HELD}, {DEX, "", 1.42, 2000, HELD}}},
      {"switch to DexScreener by -12 %: held, then taken over on a stable repeat",
       {{TRADE, "", 1.0, 0, OK}, {DEX, POOL_A, 0.88, 5000, HELD}, {DEX, POOL_A, 0.88, 15000, HELD},
        {DEX, POOL_A, 0.88, 15001, OK}}},
      {"switch to DexScreener agreed by another family at once",
       {{TRADE, "", 1.0, 0, OK}, {SOURCE_OBSERVED, "", 0.87, 1000, HELD}, {DEX, POOL_A, 0.88, 2000, OK}}},
      {"DexScreener take-over blocked while another family disagreed within 15 s",
       {{TRADE, "", 1.0, 0, OK}, {TRADE, "", 1.5, 5000, HELD}, {DEX, POOL_A, 0.88, 10000, HELD},
        {DEX, POOL_A, 0.88, 20000, HELD}, {DEX, POOL_A, 0.88, 20001, OK}}},
      {"only DexScreener takes over: a stream switch stays held",
       {{DEX, POOL_A, 1.0, 0, OK}, {TRADE, "", 0.88, 20000, HELD}, {TRADE, "", 0.88, 25000, HELD}}},
      {"trade and bonding-curve estimates are one family without pools",
       {{TRADE, "", 1.0, 0, OK}, {CURVE, "", 1.2, 1000, OK}}},
      {"trade and bonding-curve estimates with different pools are a switch",
       {{TRADE, POOL_A, 1.0, 0, OK}, {CURVE, POOL_B, 1.12, 1000, HELD}}},
      {"a pending trade estimate is not stable for a bonding-curve estimate",
       {{TRADE, "", 1.0, 0, OK}, {TRADE, "", 1.3, 1000, HELD}, {CURVE, "", 1.3, 3000, HELD},
        {CURVE, "", 1.3, 4500, OK}}},
      {"an empty pool never counts as a pool switch",
       {{DEX, POOL_A, 1.0, 0, OK}, {DEX, "", 1.2, 1000, OK}, {DEX, POOL_A, 1.0, 2000, OK}, {DEX, POOL_B, 1.2, 3000, HELD}}},
      {"a non-suspicious quote drops the pending one",
       {{DEX, POOL_A, 1.0, 0, OK}, {DEX, POOL_A, 1.30, 1000, HELD}, {DEX, POOL_A, 1.0, 2000, OK},
        {DEX, POOL_A, 1.30, 3000, HELD}}},
  };
  for (const Scenario& scenario : scenarios) {
    // A new validator for each scenario, since they all use the same mint.
    QuoteValidator validator;
    run(validator, scenario);
  }
}

TEST(QuoteValidatorReview, InvalidQuotesTouchNothing) {
  QuoteValidator validator;
  // Covers zero, negative, NaN and infinite prices, then zero, negative and NaN stamps.
  for (const auto& [price, stamp] : std::vector<std::pair<double, double>>{
           {0.0, T0}, {-1.0, T0}, {kNaN, T0}, {kInf, T0}, {1.0, 0.0}, {1.0, -5.0}, {1.0, kNaN}}) {
    EXPECT_EQ(validator.review(MINT, price, stamp, DEX, POOL_A).reason, REASON_INVALID_QUOTE);
  }
  // Refused input must not even create an entry for the mint; otherwise a stream of bad quotes
  // would grow the table.
  EXPECT_EQ(validator.size(), 0u);
  ASSERT_EQ(validator.review(MINT, 1.0, T0, DEX, POOL_A).reason, OK);
  // Sent from another family, so that storing it by mistake would show as a second entry in
  // latest().
  EXPECT_EQ(validator.review(MINT, 0.0, T0 + 1, TRADE, "").reason, REASON_INVALID_QUOTE);
  EXPECT_EQ(validator.latest(MINT).size(), 1u);
}

TEST(QuoteValidatorReview, MapsHoldWhatTheRulesSay) {
  QuoteValidator validator;
  // An empty source is stored as "observed" and the currency as USD.
  validator.review(MINT, 1.0, T0, "", "");
  EXPECT_EQ(validator.accepted(MINT), (AcceptedQuote{1.0, T0, "observed", "", "USD"}));
  validator.review(MINT, 2.0, T0 + 1000, TRADE, POOL_A);  // refused, held, and still its family's latest
  // A refused quote leaves the accepted price alone, yet it is recorded twice: as pending,
  // awaiting confirmation, and as the latest of its family, where it can agree or disagree with
  // others.
  EXPECT_EQ(validator.accepted(MINT)->price, 1.0);
  EXPECT_EQ(validator.pending(MINT), (AcceptedQuote{2.0, T0 + 1000, std::string(TRADE), std::string(POOL_A), "USD"}));
  const auto latest = validator.latest(MINT);
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0].first, "observed");
  EXPECT_EQ(latest[1].first, FAMILY_PUMPPORTAL);
  EXPECT_EQ(latest[1].second.price, 2.0);
  // Out of order within the family: not stored.
  validator.review(MINT, 3.0, T0 + 500, CURVE, "");
  EXPECT_EQ(validator.latest(MINT)[1].second.price, 2.0);

  // Long texts are kept whole.
  const std::string long_pool(200, 'p');
  const std::string long_mint(100, 'm');
  // Both the key and the stored pool exceed the usual length of an address; the look-up below
  // succeeds just if the mint was kept whole as well.
  validator.review(long_mint, 1.0, T0, DEX, long_pool);
  EXPECT_EQ(validator.accepted(long_mint)->pool, long_pool);
}

// Two things make a conflict: a pending quote not older than 15 s, or a family's latest quote of
// the last 15 s that disagrees with the accepted price. The rows separate the two causes and then
// test the age limit of each.
TEST(QuoteValidatorConflict, PendingAndDisagreeingFeeds) {
  struct Case {
    std::string name;
    std::vector<Quote> quotes;
    double now;  // ms after T0
    bool conflict;
    // conflict() also clears a pending quote that has expired. Held at 1,000 ms, it is still there
    // after a question at 16,000 and gone after one at 16,001.
    bool pending_left;
  };
  // In the last row the repeat at 20,500 ms comes too early to confirm, so the pending time stays
  // 20,000 and has expired at 35,001. The same quote is also its family's latest, just 14,501 ms
  // old, and 1.3 still disagrees with the accepted 1.0, so the conflict remains with nothing
  // pending.
  const std::vector<Case> cases{
      {"no accepted quote", {}, 0, false, false},
      {"all agree", {{DEX, "", 1.0, 0, OK}, {TRADE, "", 1.05, 1000, OK}}, 2000, false, false},
      // Asked before the held quote's time, no feed's quote counts, but the pending one does.
      {"a pending quote counts on its own", {{DEX, "", 1.0, 0, OK}, {DEX, "", 1.3, 1000, HELD}}, 500, true, true},
      {"a pending quote exactly 15 s old still counts", {{DEX, "", 1.0, 0, OK}, {DEX, "", 1.3, 1000, HELD}}, 16000,
       true, true},
      {"a pending quote 15.001 s old no longer counts",
       {{DEX, "", 1.0, 0, OK}, {DEX, "", 1.3, 1000, HELD}}, 16001, false, false},
      {"another family's quote of the last 15 s disagrees",
       {{TRADE, "", 1.0, 0, OK}, {TRADE, "", 1.3, 5000, HELD}, {DEX, "", 1.0, 6000, OK}}, 20000, true, false},
      {"that quote 15.001 s old no longer disagrees",
       {{TRADE, "", 1.0, 0, OK}, {TRADE, "", 1.3, 5000, HELD}, {DEX, "", 1.0, 6000, OK}}, 20001, false, false},
      {"the accepted quote's own family counts too",
       {{DEX, "", 1.0, 0, OK}, {DEX, "", 1.3, 20000, HELD}, {DEX, "", 1.3, 20500, HELD}}, 35001, true, false},
  };
  for (const Case& c : cases) {
    QuoteValidator validator;
    run(validator, Scenario{c.name, c.quotes});
    // Must come before the look at pending(), since this call is what may remove the pending
    // quote.
    EXPECT_EQ(validator.conflict(MINT, T0 + c.now), c.conflict) << c.name;
    EXPECT_EQ(validator.pending(MINT).has_value(), c.pending_left) << c.name;
  }
}

TEST(QuoteValidatorState, SeedForgetAndRetain) {
  QuoteValidator validator;
  EXPECT_TRUE(validator.seed_accepted(MINT, 1.0, T0, DEX, POOL_A));
  // A seed fills a gap and never replaces: it returns false, and 9.0 is not taken, because the
  // mint has an accepted quote. The next one is refused for its price of 0.
  EXPECT_FALSE(validator.seed_accepted(MINT, 9.0, T0, DEX, POOL_A));  // one exists already
  EXPECT_FALSE(validator.seed_accepted("other", 0.0, T0, DEX, POOL_A));
  // The seed carries the ordering and jump rules across a restart.
  EXPECT_EQ(validator.review(MINT, 1.0, T0 - 1, DEX, POOL_A).reason, ORDER);
  // The seeded 1.0 is the reference here: 1.5 is a 50% jump on the same feed.
  EXPECT_EQ(validator.review(MINT, 1.5, T0 + 1000, DEX, POOL_A).reason, HELD);

  // A seed has no family quotes behind it, so only the age of the accepted quote holds a
  // DexScreener take-over back.
  QuoteValidator restarted;
  restarted.seed_accepted(MINT, 1.0, T0, TRADE, "");
  // At 15,000 ms the repeat is stable but the seeded quote is exactly 15 s old, so it still holds;
  // one millisecond later it gives way.
  run(restarted, Scenario{"take-over after a seed", {{DEX, POOL_A, 0.88, 5000, HELD}, {DEX, POOL_A, 0.88, 15000, HELD},
                                                      {DEX, POOL_A, 0.88, 15001, OK}}});

  validator.review("keep", 1.0, T0, DEX, "");
  validator.review("drop", 1.0, T0, DEX, "");
  // Must clear the pending quote left by the jump above as well as the accepted one.
  validator.forget(MINT);
  EXPECT_FALSE(validator.accepted(MINT));
  // Ten milliseconds before the seed and five times its price: with any old state left this would
  // be out of order or held. As a first quote it is accepted.
  EXPECT_EQ(validator.review(MINT, 5.0, T0 - 10, DEX, POOL_A).reason, OK);  // starts afresh
  // The predicate names what stays. Of the three mints present, MINT and "keep" remain.
  validator.retain([](std::string_view mint) { return mint != "drop"; });
  EXPECT_EQ(validator.size(), 2u);
  EXPECT_TRUE(validator.accepted("keep"));
  EXPECT_FALSE(validator.accepted("drop"));
}

// A reader keeping each mint's place sees what a fresh look-up sees after every kind of
// change to the table: a new quote in place, the mint forgotten, added back, another mint
// dropped by `retain`, a mint that had no entry getting one.
TEST(QuoteValidatorState, AKeptPlaceReadsWhatALookUpReads) {
  QuoteValidator validator;
  const std::vector<std::string> mints{std::string(MINT), "second", "never-quoted"};
  // One place for each mint, kept through all the steps. Making them anew for each step would turn
  // every read into a first look-up and test nothing.
  std::vector<QuotePlace> places(mints.size());
  // Reads each mint both ways, by name and through its kept place, and requires the same answer,
  // including for a mint with no entry.
  const auto same_as_lookup = [&](const std::string& step) {
    for (std::size_t i = 0; i < mints.size(); ++i) {
      const std::optional<AcceptedQuote> looked_up = validator.accepted(mints[i]);
      const std::optional<AcceptedQuoteView> kept = validator.accepted_view(mints[i], places[i]);
      // ASSERT leaves just this lambda, so the remaining steps still run. It also guards the
      // comparisons below, which read both results once `kept` is known to hold a value.
      ASSERT_EQ(kept.has_value(), looked_up.has_value()) << step << " " << mints[i];
      if (kept) {
        EXPECT_EQ(kept->price, looked_up->price) << step << " " << mints[i];
        EXPECT_EQ(kept->timestamp, looked_up->timestamp) << step << " " << mints[i];
        EXPECT_EQ(kept->source, looked_up->source) << step << " " << mints[i];
        EXPECT_EQ(kept->pool, looked_up->pool) << step << " " << mints[i];
      }
    }
  };
  // The steps build on each other and must keep their order: "second" needs its quote before it
  // can be dropped, and MINT has to be forgotten before 3.0 can come in as a first quote.
  // "never-quoted" is read as absent up to the last step, so its place is tested going from
  // nothing to an entry.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"empty table", [] {}},
      {"first quotes", [&] {
         validator.review(MINT, 1.0, T0, DEX, POOL_A);
         validator.review("second", 2.0, T0, TRADE, "");
       }},
      {"a newer quote in place", [&] { validator.review(MINT, 1.01, T0 + 1000, DEX, POOL_A); }},
      {"forgotten", [&] { validator.forget(MINT); }},
      {"quoted again", [&] { validator.review(MINT, 3.0, T0 + 2000, HELIUS, POOL_B); }},
      {"another dropped", [&] { validator.retain([](std::string_view mint) { return mint != "second"; }); }},
      {"a mint without an entry gets one", [&] { validator.seed_accepted("never-quoted", 4.0, T0, CURVE, POOL_B); }},
  };
  for (const auto& [step, change] : steps) {
    change();
    same_as_lookup(step);
  }
  // A place found in one validator is looked up again in another.
  QuoteValidator other;
  other.review(MINT, 9.0, T0, DEX, POOL_B);
  // places[0] was last used with the first validator, where the price is 3.0. Getting 3.0 here
  // would mean that the place was trusted without checking whose table it belongs to.
  const std::optional<AcceptedQuoteView> moved = other.accepted_view(MINT, places[0]);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->price, 9.0);
}

// ---- checks on token records ----

constexpr int64_t NOW = 1'700'000'100'000;

// The status is optional because some checks treat an absent status differently from a bad one.
TokenRecord quoted(std::optional<std::string> status, double price, int64_t quote_at) {
  TokenRecord token;
  token.mint = std::string(MINT);
  token.quote_validation_status = std::move(status);
  token.price = price;
  token.price_updated_at = quote_at;
  return token;
}

// An absent result means there is no problem. A status other than validated is reported first,
// with the token's own wait reason if it has one; price and age are looked at after that.
TEST(PaperQuoteProblem, StatusThenFreshness) {
  TokenRecord waiting = quoted("conflict", 1.0, NOW);
  waiting.quote_wait_reason = "Waiting for feeds to agree";
  struct Case {
    std::string name;
    TokenRecord token;
    std::optional<std::string> problem;
  };
  const std::string stale = "Waiting for a fresh positive market quote";
  // The age limit includes its end: 15,000 ms passes and 15,001 does not. A quote even 1 ms ahead
  // of NOW is refused, as a negative age would otherwise look very fresh.
  const std::vector<Case> cases{
      {"awaiting without a reason", quoted("awaiting", 1.0, NOW), "Market quote is not validated"},
      {"absent status", quoted(std::nullopt, 1.0, NOW), "Market quote is not validated"},
      {"conflict with its reason", waiting, "Waiting for feeds to agree"},
      {"price 0", quoted("validated", 0.0, NOW), stale},
      {"15000 ms old", quoted("validated", 1.0, NOW - 15000), std::nullopt},
      {"15001 ms old", quoted("validated", 1.0, NOW - 15001), stale},
      {"from the future", quoted("validated", 1.0, NOW + 1), stale},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paper_quote_problem(c.token, NOW), c.problem) << c.name;
  }
  // A quote 3 s old passes the default limit, so the refusal comes from the 2,000 ms given here.
  EXPECT_EQ(paper_quote_problem(quoted("validated", 1.0, NOW - 3000), NOW, 2000), stale);
}

// Evidence describes one observation, so it may be used just while the token still shows that
// observation: source, time, price, mint and pool must all agree.
TEST(MatchingQuoteEvidence, OnlyForTheCurrentObservation) {
  TokenRecord token = quoted("validated", 0.0123, NOW);
  token.price_source = std::string(HELIUS);
  token.quote_pool = std::string(POOL_A);
  const Json evidence{{"price_usd", 0.0123},       {"source", HELIUS}, {"observed_at", NOW},
                      {"mint", MINT},              {"pool", POOL_A},   {"signature", "sig"},
                      {"raw_token_amount", "123"}, {"extra", "dropped"}};
  token.price_evidence = share_json(evidence);
  const std::optional<Json> matched = matching_quote_evidence(token);
  ASSERT_TRUE(matched);
  // Collected in iteration order, so the comparison fixes the order of the keys as well as their
  // set. The result has a fixed shape: "extra" is dropped, and keys without a value, such as
  // "slot", are present as null.
  std::vector<std::string> keys;
  for (auto it = matched->begin(); it != matched->end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "source", "observed_at", "event_id", "signature", "slot", "mint", "pool", "side",
                      "raw_token_amount", "raw_quote_amount", "token_decimals", "quote_decimals", "quote_mint",
                      "venue_program", "venue_event", "price_basis", "amount_source", "timestamp_source", "amount",
                      "sol", "price_sol", "sol_usd", "price_usd"}));
  EXPECT_EQ((*matched)["signature"], "sig");
  EXPECT_TRUE((*matched)["slot"].is_null());

  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(TokenRecord&);
  };
  const std::vector<Case> mismatches{
      {"a later DexScreener price", [](TokenRecord& t) { t.price_source = std::string(DEX); }},
      {"another time", [](TokenRecord& t) { t.price_updated_at = NOW + 1; }},
      {"another price", [](TokenRecord& t) { t.price = 0.0124; }},
      {"another mint", [](TokenRecord& t) { t.mint = "Other"; }},
      {"another pool", [](TokenRecord& t) { t.quote_pool = std::string(POOL_B); }},
      {"no evidence", [](TokenRecord& t) { t.price_evidence = nullptr; }},
      {"evidence not a mapping", [](TokenRecord& t) { t.price_evidence = share_json(Json::array()); }},
  };
  for (const Case& c : mismatches) {
    // Works on a copy, so each row differs from the matching token in one respect and that respect
    // alone explains the refusal.
    TokenRecord changed = token;
    c.change(changed);
    EXPECT_FALSE(matching_quote_evidence(changed)) << c.name;
  }
}

// Turns ages into timestamps and keeps the given order. A larger age is an older point, so the
// tables list ages from large to small to get a history that runs forward in time.
std::vector<PricePoint> points(std::vector<std::pair<int64_t, double>> ago_and_price) {
  std::vector<PricePoint> out;
  for (auto [ago, p] : ago_and_price) {
    out.push_back(PricePoint{NOW - ago, p});
  }
  return out;
}

// One entry check case: recorded points (ms before NOW, price), the token and the verdict.
struct EntryCase {
  std::string name;
  std::vector<std::pair<int64_t, double>> history;
  TokenRecord token;
  QuoteCheck expected;
};

// The token's quote counts as the last observation, so two recorded points are enough to make
// three. The price need not rise: flat quotes pass, while a falling last leg or a price below the
// first point or the mean does not.
TEST(ConfirmedEntryCheck, ContinuityOfAConfirmedSignal) {
  const std::string pass = "fresh quote preserves confirmed strategy; no immediate reversal";
  const std::string few = "entry needs 3 recent accepted observations spanning at least 2 seconds";
  const std::string falling = "latest accepted price leg is falling; fresh strategy review required";
  const std::string weak = "current price is weakening; watching for recovery";
  using Case = EntryCase;
  // The two "weak" rows end on a rising leg, so that the falling test cannot catch them. In the
  // first, 0.95 follows 0.90 but lies below the starting 1.00. In the second it is above the
  // starting 0.90, yet below the mean, which the two points at 1.20 lift over 1.01. In the rows
  // with a recorded 0.5, that point is at or after the time of the quote and must not take part,
  // or the result would change.
  const std::vector<Case> cases{
      {"not validated", {}, quoted("awaiting", 1.0, NOW), {false, "validated, non-conflicting quote required"}},
      {"stale quote", {}, quoted("validated", 1.0, NOW - 15001), {false, "entry needs an accepted quote within 15 seconds"}},
      {"quote from the future", {}, quoted("validated", 1.0, NOW + 1),
       {false, "entry needs an accepted quote within 15 seconds"}},
      {"flat quotes over 3 s", {{3000, 1.0}, {1500, 1.0}}, quoted("validated", 1.0, NOW), {true, pass}},
      // A quote exactly 15 s old passes the age test; its points then lie outside the 10 s window.
      {"quote 15000 ms old", {{15000 + 3000, 1.0}, {15000 + 1500, 1.0}}, quoted("validated", 1.0, NOW - 15000),
       {false, few}},
      {"1.00, 1.02, then 1.01", {{3000, 1.00}, {1500, 1.02}}, quoted("validated", 1.01, NOW), {false, falling}},
      {"rising", {{3000, 1.00}, {1500, 1.01}}, quoted("validated", 1.02, NOW), {true, pass}},
      {"below the first point", {{3000, 1.00}, {1500, 0.90}}, quoted("validated", 0.95, NOW), {false, weak}},
      {"below the mean", {{3000, 0.90}, {2000, 1.20}, {1500, 1.20}, {1000, 0.85}}, quoted("validated", 0.95, NOW),
       {false, weak}},
      {"two points only", {{3000, 1.0}}, quoted("validated", 1.0, NOW), {false, few}},
      {"span 1999 ms", {{1999, 1.0}, {1000, 1.0}}, quoted("validated", 1.0, NOW), {false, few}},
      {"span 2000 ms", {{2000, 1.0}, {1000, 1.0}}, quoted("validated", 1.0, NOW), {true, pass}},
      {"a point exactly 10 s old counts", {{10000, 1.0}, {5000, 1.0}}, quoted("validated", 1.0, NOW), {true, pass}},
      {"a point 10.001 s old does not", {{10001, 1.0}, {1000, 1.0}}, quoted("validated", 1.0, NOW), {false, few}},
      {"the quote replaces a point at its own time", {{3000, 1.0}, {1500, 1.0}, {0, 0.5}},
       quoted("validated", 1.0, NOW), {true, pass}},
      {"points after the quote are ignored", {{3000, 1.0}, {1500, 1.0}, {0, 0.5}}, quoted("validated", 1.0, NOW - 100),
       {true, pass}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(confirmed_entry_check(points(c.history), c.token, NOW), c.expected) << c.name;
  }
  // The limit in the message follows the argument: 2,500 ms is written as 2.5 seconds, while a
  // whole number is written without decimals, as in "15 seconds".
  EXPECT_EQ(confirmed_entry_check({}, quoted("validated", 1.0, NOW - 3000), NOW, 2500).reason,
            "entry needs an accepted quote within 2.5 seconds");
}

// Compares the price with two groups of points: anchors 10 to 30 s old, to show that it has risen,
// and points of the last 5 s, to show that it is not fading. At least one anchor and two recent
// points are needed; otherwise the answer is to keep watching, even at a price of 1.5.
TEST(FreshEntryCheck, ShortTermDirection) {
  const std::string watching = "watching for at least 10 seconds of fresh price evidence";
  const std::string not_rising = "current 10-second price direction is not rising";
  const std::string weak = "current price is weakening; watching for recovery";
  const std::string pass = "fresh short-term price direction confirmed";
  using Case = EntryCase;
  // The latest anchor counts: 1.03 is far above the 0.5 of 20 s ago but not above the 1.03 of 11 s
  // ago, so it is not rising. In the two weak rows the price does beat the anchor at 1.0. There
  // 1.05 fails first against the opening recent point of 1.10, then, with that point at 1.02,
  // against a recent mean that two points at 1.2 lift above 1.1.
  const std::vector<Case> cases{
      {"conflict", {}, quoted("conflict", 1.0, NOW), {false, "price data inconsistent; watching for confirmation"}},
      {"stale quote", {}, quoted("validated", 1.0, NOW - 5001), {false, "entry needs an accepted quote within 5 seconds"}},
      {"rising", {{12000, 1.0}, {4000, 1.01}, {1000, 1.02}}, quoted("validated", 1.03, NOW - 5000), {true, pass}},
      {"absent status is not refused for it", {{12000, 1.0}, {4000, 1.01}, {1000, 1.02}},
       quoted(std::nullopt, 1.03, NOW), {true, pass}},
      {"no point older than 10 s", {{9999, 1.0}, {4000, 1.01}, {1000, 1.02}}, quoted("validated", 1.5, NOW),
       {false, watching}},
      {"an anchor exactly 10 s old", {{10000, 1.0}, {4000, 1.01}, {1000, 1.02}}, quoted("validated", 1.03, NOW),
       {true, pass}},
      {"anchors older than 30 s do not count", {{30001, 1.0}, {4000, 1.01}, {1000, 1.02}},
       quoted("validated", 1.03, NOW), {false, watching}},
      {"an anchor exactly 30 s old counts", {{30000, 1.0}, {4000, 1.01}, {1000, 1.02}}, quoted("validated", 1.03, NOW),
       {true, pass}},
      {"one recent point", {{12000, 1.0}, {5001, 1.01}, {1000, 1.02}}, quoted("validated", 1.03, NOW),
       {false, watching}},
      {"a recent point exactly 5 s old counts", {{12000, 1.0}, {5000, 1.01}, {1000, 1.02}},
       quoted("validated", 1.03, NOW), {true, pass}},
      {"not above the last anchor", {{20000, 0.5}, {11000, 1.03}, {4000, 1.01}, {1000, 1.02}},
       quoted("validated", 1.03, NOW), {false, not_rising}},
      {"below the first recent point", {{12000, 1.0}, {4000, 1.10}, {1000, 1.02}}, quoted("validated", 1.05, NOW),
       {false, weak}},
      {"below the recent mean", {{12000, 1.0}, {4000, 1.02}, {3000, 1.2}, {1000, 1.2}},
       quoted("validated", 1.05, NOW), {false, weak}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fresh_entry_check(points(c.history), c.token, NOW), c.expected) << c.name;
  }
  // A confirmed strategy asks for continuity instead, with the same windows.
  EXPECT_EQ(fresh_entry_check(points({{3000, 1.0}, {1500, 1.0}}), quoted("validated", 1.0, NOW), NOW, 15000, 10000,
                              true),
            (QuoteCheck{true, "fresh quote preserves confirmed strategy; no immediate reversal"}));
  // The text is that of confirmed_entry_check, not the "price data inconsistent" of the ordinary
  // path, so the flag hands over before this function's own status test. The flat history above
  // shows the same: with no anchor it would otherwise end in "watching".
  EXPECT_EQ(fresh_entry_check({}, quoted("conflict", 1.0, NOW), NOW, 15000, 10000, true).reason,
            "validated, non-conflicting quote required");
}

}  // namespace
}  // namespace quote_validation_test
}  // namespace tavrin
