/*
 * Checks the trimming rules for disposable JSON row lists, and the default policy values, by
 * calling the functions directly with a fixed clock. Each case passes a file name, rows, the time
 * and a retention in days to trim_disposable, and the file name decides which limits apply. No
 * state is shared and nothing touches the disk, so the tests can run in any order.
 */
#include "trading_core/storage_policy.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace storage_policy_test {
namespace {

// The clock argument is in seconds while row stamps are in milliseconds, hence the factor of 1000
// wherever a stamp is built.
constexpr double kNow = 1'700'000'000.0;  // seconds
constexpr double kDay = 86400.0;

Json stamped(double ms) { return Json{{"ts", ms}}; }

TEST(TrimDisposable, KeepsFreshRowsUpToTheCap) {
  Json rows = Json::array();
  for (int i = 0; i < 2500; ++i) {
    rows.push_back(Json{{"ts", kNow * 1000}, {"i", i}});
  }
  // All rows are fresh, so only the cap acts: 2500 - 2000 = 500 rows go from the front, leaving i
  // = 500 to 2499 in order.
  const Json kept = trim_disposable("rejections.json", rows, kNow, DEFAULTS.rejection_days);
  ASSERT_EQ(kept.size(), 2000u);
  EXPECT_EQ(kept.front()["i"], 500);
  EXPECT_EQ(kept.back()["i"], 2499);
  EXPECT_EQ(trim_disposable("events.json", rows, kNow, DEFAULTS.rejection_days).size(), 2500u);  // cap 5000
}

TEST(TrimDisposable, DropsRowsBeyondTheAgeLimit) {
  const double eight_days_ago = (kNow - 8 * kDay) * 1000;
  struct Case {
    const char* label;
    const char* name;
    int retention_days;
    Json row;
    bool kept;
  };
  // A row exactly at the limit stays, so only strictly older ones go. A missing, zero or
  // unreadable stamp gives no age and keeps the row, but an element that is not an object is
  // dropped.
  const Case cases[] = {
      {"eight days old, 7-day retention", "rejections.json", 7, stamped(eight_days_ago), false},
      {"eight days old, 10-day retention", "rejections.json", 10, stamped(eight_days_ago), true},
      {"other names use 7 days", "activity.json", 10, stamped(eight_days_ago), false},
      {"exactly at the limit", "rejections.json", 7, stamped((kNow - 7 * kDay) * 1000), true},
      {"no stamp", "rejections.json", 7, Json{{"reason", "x"}}, true},
      {"zero stamp", "rejections.json", 7, stamped(0), true},
      {"timestamp_ms when no ts", "rejections.json", 7, Json{{"timestamp_ms", eight_days_ago}}, false},
      {"stamp as text", "rejections.json", 7, Json{{"ts", std::to_string(eight_days_ago)}}, false},
      {"unreadable stamp counts as none", "rejections.json", 7, Json{{"ts", "soon"}}, true},
      {"not a mapping", "rejections.json", 7, Json("row"), false},
  };
  for (const auto& c : cases) {
    // One row per call keeps the cap out of play, so age and shape alone decide.
    const Json kept = trim_disposable(c.name, Json::array({c.row}), kNow, c.retention_days);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.label;
  }
}

TEST(TrimDisposable, LeavesOtherFilesAndValuesAlone) {
  // Both elements would be dropped under a disposable name, so an unchanged result shows that the
  // name exempts the list.
  const Json old_rows = Json::array({stamped(1), Json("x")});
  EXPECT_EQ(trim_disposable("settings.json", old_rows, kNow, DEFAULTS.rejection_days), old_rows);
  const Json mapping = {{"ts", 1}};
  EXPECT_EQ(trim_disposable("rejections.json", mapping, kNow, DEFAULTS.rejection_days), mapping);
}

TEST(StoragePolicy, DefaultsInOrder) {
  // Comparing the dumped text pins the key order as well as the values.
  EXPECT_EQ(DEFAULTS.to_json().dump(),
            R"({"enabled":true,"interval_minutes":30,"rejection_days":7,"quote_days":7,"candle_days":14,)"
            R"("inactive_hours":24,"warning_mb":2048,"stop_mb":512})");
  EXPECT_EQ(disposable_cap("rejections.json"), 2000u);
  // A journal has no cap at all, which differs from a cap of zero.
  EXPECT_FALSE(disposable_cap("journal_paper.json").has_value());
}

}  // namespace
}  // namespace storage_policy_test
}  // namespace tavrin
