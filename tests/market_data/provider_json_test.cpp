/*
 * Checks how a provider's JSON of buy and sell counts per time window is read into typed counts.
 * Each case is rendered as one line of text, so the order of windows and missing values are
 * compared together.
 */
#include "market_data/provider_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavrin {
namespace provider_json_test {
namespace {

using provider_json::window_txns;

// A missing count is shown as "-", which keeps it apart from a real 0. Four buys and two sells in
// m5 give "m5:4/2 ", with a trailing space after each window.
std::string counts_text(const WindowTxns& txns) {
  std::string out;
  const auto show = [](const std::optional<int64_t>& count) { return count ? std::to_string(*count) : "-"; };
  for (const auto& [window, counts] : txns.entries) {
    out += window + ":" + show(counts.buys) + "/" + show(counts.sells) + " ";
  }
  return out;
}

TEST(ProviderJson, WindowTxnsReadsWholeCountsAndDropsWhatIsNoCount) {
  struct Case {
    const char* what;
    Json txns;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"counts in order", {{"m5", {{"buys", 4}, {"sells", 2}}}, {"h1", {{"buys", 40}, {"sells", 25}}}},
       "m5:4/2 h1:40/25 "},
      {"text and fractions cut towards zero", {{"m5", {{"buys", "12"}, {"sells", 3.7}}}}, "m5:12/3 "},
      // A cast of such a value to a 64-bit count is undefined; it must read as no count.
      {"counts past the 64-bit range", {{"m5", {{"buys", 1e19}, {"sells", -1e19}}}}, "m5:-/- "},
      {"missing and unreadable counts", {{"m5", {{"buys", nullptr}}}, {"h1", {{"sells", "lots"}}}}, "m5:-/- h1:-/- "},
      {"a window that is not a mapping", {{"m5", 7}, {"h1", {{"buys", 1}, {"sells", 1}}}}, "h1:1/1 "},
      {"not a mapping at all", Json::array({{{"buys", 1}}}), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counts_text(window_txns(c.txns)), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace provider_json_test
}  // namespace tavrin
