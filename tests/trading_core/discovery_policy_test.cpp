/*
 * Runs scope_check over a table of tokens and settings and compares both the verdict and the exact
 * reason text. Each row is turned into a TokenRecord by token_from_json, so odd JSON forms such as
 * numbers in text pass through the normal conversion before the check sees them. Every row is then
 * judged a second time by in_scope with a ScopeWindow built from the same settings, which keeps
 * the short path and the full check from drifting apart.
 */
#include "trading_core/discovery_policy.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace tavrin {

// GoogleTest finds PrintTo by argument-dependent lookup, so it belongs in the namespace of
// ScopeCheck; inside the unnamed test namespace it would not be found and failures would be harder
// to read.
void PrintTo(const ScopeCheck& check, std::ostream* out) { *out << "{" << check.in_scope << ", \"" << check.reason << "\"}"; }

namespace discovery_policy_test {
namespace {

const std::string kInScope = "In Solana target scope; awaiting execution checks";
// The three escaped bytes are the UTF-8 form of an en dash. A hex escape takes in every hex digit
// that follows it, and here the "$" ends it.
const std::string kDefaultWindow = "Outside target market cap $10,000\xE2\x80\x93$1,000,000";

TEST(ScopeCheck, TestsInOrder) {
  struct Case {
    std::string name;
    Json token;
    // Limits are rounded for the message only, not for the comparison. With a maximum of 999.5 a
    // market cap of 1000 is outside, although the text then reads $1,000; a minimum of 5000.4 is
    // shown as $5,000.
    Json settings;
    ScopeCheck expected;
  };
  // Without window settings the default range of 10,000 to 1,000,000 applies, and both ends belong
  // to it.
  const Json none = Json::object();
  // A blocked token is refused before its chain or price is looked at, as the second row has a
  // wrong chain and no price. Two kinds of bad number get different reasons: text or a type that
  // cannot be read ("abc", an array) gives the joint price or market cap message, while a missing,
  // empty, negative or "nan" price counts as absent. An infinite market cap also counts as absent,
  // and fdv is not used in its place. Chain names are compared without regard to case, under
  // either key.
  const std::vector<Case> cases{
      {"in scope", {{"price", 0.001}, {"market_cap", 50000}}, none, {true, kInScope}},
      {"blocked beats everything", {{"blocked", true}, {"chain", "ethereum"}}, none,
       {false, "Token blocked by safety checks"}},
      {"blocklisted", {{"blocklisted", true}, {"price", 1}, {"market_cap", 50000}}, none,
       {false, "Token blocked by safety checks"}},
      {"blocklisted as a truthy text", {{"blocklisted", "yes"}, {"price", 1}, {"market_cap", 50000}}, none,
       {false, "Token blocked by safety checks"}},
      {"other chain", {{"chain", "ethereum"}, {"price", 1}, {"market_cap", 50000}}, none,
       {false, "Outside Solana market scope"}},
      {"chainId in capitals", {{"chainId", "SOLANA"}, {"price", 1}, {"market_cap", 50000}}, none, {true, kInScope}},
      {"chainId of another chain", {{"chainId", "bsc"}, {"price", 1}, {"market_cap", 50000}}, none,
       {false, "Outside Solana market scope"}},
      {"chainId as a number", {{"chainId", 101}, {"price", 1}, {"market_cap", 50000}}, none,
       {false, "Outside Solana market scope"}},
      {"chain text of the same length", {{"chain", "solanb"}, {"price", 1}, {"market_cap", 50000}}, none,
       {false, "Outside Solana market scope"}},
      {"chain in mixed case", {{"chain", "SoLaNa"}, {"price", 1}, {"market_cap", 50000}}, none, {true, kInScope}},
      {"unreadable price", {{"price", "abc"}, {"market_cap", 50000}}, none, {false, "Missing valid price or market cap"}},
      {"unreadable market cap", {{"price", 1}, {"market_cap", Json::array()}}, none,
       {false, "Missing valid price or market cap"}},
      {"price as number text", {{"price", " 0.5 "}, {"market_cap", "50000"}}, none, {true, kInScope}},
      {"missing price", {{"market_cap", 50000}}, none, {false, "Missing valid price"}},
      {"empty price text", {{"price", ""}, {"market_cap", 50000}}, none, {false, "Missing valid price"}},
      {"price nan text", {{"price", "nan"}, {"market_cap", 50000}}, none, {false, "Missing valid price"}},
      {"negative price", {{"price", -1}, {"market_cap", 50000}}, none, {false, "Missing valid price"}},
      {"fdv never stands in", {{"price", 1}, {"market_cap", 0}, {"fdv", 50000}}, none,
       {false, "Missing verified market cap; FDV alone is insufficient"}},
      {"infinite market cap text", {{"price", 1}, {"market_cap", "inf"}}, none,
       {false, "Missing verified market cap; FDV alone is insufficient"}},
      {"lower bound included", {{"price", 1}, {"market_cap", 10000}}, none, {true, kInScope}},
      {"upper bound included", {{"price", 1}, {"market_cap", 1000000}}, none, {true, kInScope}},
      {"just below", {{"price", 1}, {"market_cap", 9999.99}}, none, {false, kDefaultWindow}},
      {"just above", {{"price", 1}, {"market_cap", 1000000.01}}, none, {false, kDefaultWindow}},
      {"configured window",
       {{"price", 1}, {"market_cap", 4000}},
       {{"discovery_min_market_cap", 5000.4}, {"discovery_max_market_cap", 25000000}},
       {false, "Outside target market cap $5,000\xE2\x80\x93$25,000,000"}},
      {"configured window, small numbers", {{"price", 1}, {"market_cap", 1000}},
       {{"discovery_min_market_cap", 0}, {"discovery_max_market_cap", 999.5}},
       {false, "Outside target market cap $0\xE2\x80\x93$1,000"}},
  };
  for (const Case& c : cases) {
    const TokenRecord token = token_from_json(c.token);
    EXPECT_EQ(scope_check(token, c.settings), c.expected) << c.name;
    // The verdict alone, with the window read once, agrees with the whole check.
    EXPECT_EQ(in_scope(token, ScopeWindow(c.settings)), c.expected.in_scope) << c.name;
  }
}

}  // namespace
}  // namespace discovery_policy_test
}  // namespace tavrin
