/*
 * Checks the rule that keeps an account from buying a mint again on a signal it has already acted
 * on or outlived, and the reading of journal times the rule rests on. The fixture writes journal
 * rows through Storage and asks TradeRotation for a block reason, where an empty optional lets the
 * trade pass. Histories are cached per account for 15 seconds, so rows added after a first
 * question stay unseen until the cache expires or invalidate is called. The time passed to a
 * question is in seconds, whereas the numeric ts and signal_bar values are in milliseconds.
 */
#include "trading_core/trade_rotation.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "kit/test_runtime.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace trade_rotation_test {
namespace {

const std::string MINT = "RotMint111111111111111111111111111111111pump";

TEST(TradeRotationRowTime, Readings) {
  std::tm local{};
  // The tm fields count years from 1900 and months from zero, so 5 is June.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 5;
  local.tm_mday = 11;
  local.tm_hour = 8;
  local.tm_min = 15;
  local.tm_sec = 2;
  // Lets mktime work out daylight saving itself. The expected value follows the zone of the
  // machine, and the case without an offset holds wherever the test runs.
  local.tm_isdst = -1;
  const double local_seconds = static_cast<double>(std::mktime(&local));
  struct Case {
    std::string name;
    Json row;
    double seconds;
  };
  // A number as large as 1.7e12 is taken as milliseconds and divided by 1000, while 1700000000 is
  // kept as seconds. An unreadable or absent time gives 0.0 and no exception.
  const std::vector<Case> cases = {
      {"ISO with offset and microseconds", {{"timestamp", "2024-06-11T08:15:02.125000+00:00"}}, 1718093702.125},
      {"ISO with Z", {{"timestamp", "2024-06-11T08:15:02Z"}}, 1718093702.0},
      {"ISO two hours east", {{"timestamp", "2024-06-11T10:15:02+02:00"}}, 1718093702.0},
      {"ISO without an offset is local time", {{"timestamp", "2024-06-11T08:15:02"}}, local_seconds},
      {"numeric ts in milliseconds", {{"ts", 1.7e12}}, 1.7e9},
      {"numeric timestamp in seconds", {{"timestamp", 1700000000}}, 1700000000.0},
      {"timestamp wins over ts", {{"timestamp", 1700000000}, {"ts", 1600000000}}, 1700000000.0},
      {"unreadable text", {{"timestamp", "yesterday"}}, 0.0},
      {"no time at all", {{"action", "OPEN"}}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(journal_row_seconds(c.row), c.seconds) << c.name;
  }
}

class TradeRotationTest : public ::testing::Test {
 protected:
  // Order matters: the storage is built on the runtime and the rotation on both, and destruction
  // runs the other way round.
  kit::TestRuntime runtime;
  Storage storage{runtime.root(), runtime.clock()};
  TradeRotation rotation{storage, runtime.clock()};

  double now() { return static_cast<double>(runtime.clock().now_ms()) / 1000.0; }
  // Journal rows of the paper account, written as they are on disk.
  void write_rows(const Json& rows) { storage.save_json("journal_paper.json", rows); }
  Json setup(double signal_bar, const std::string& strategy = "momentum_breakout") {
    return Json{{"strategy", strategy}, {"signal_bar", signal_bar}};
  }
};

TEST_F(TradeRotationTest, ReEntryRule) {
  const double t = now();  // the last trade, in seconds
  // MINT was entered at t-600 and left at t-300, so a signal has to be later than t-300. The
  // entry's own signal bar lies at t+120, after the exit, so that the age rule lets it pass and
  // the rule against a traded signal is what blocks it.
  write_rows(Json::array({
      {{"id", 1}, {"action", "OPEN"}, {"mint", MINT}, {"ts", (t - 600) * 1000},
       {"entry_features", {{"entry_brain", {{"strategy", "momentum_breakout"}, {"signal_bar", (t + 120) * 1000}}}}}},
      {{"id", 2}, {"action", "close"}, {"mint", MINT}, {"ts", (t - 300) * 1000}},
      {{"id", 3}, {"action", "OPEN"}, {"mint", "Submitted"}, {"status", "submitted"}, {"ts", (t - 10) * 1000}},
      {{"id", 4}, {"action", "STOP_UPDATE"}, {"mint", "Stops"}, {"ts", (t - 10) * 1000}},
      {{"id", 5}, {"action", "BUY"}, {"symbol", "BYSYMBOL"}, {"ts", (t - 10) * 1000}},
  }));
  struct Case {
    std::string name;
    std::string mint;
    Json setup;
    std::optional<std::string> reason;
  };
  const std::string wait(ROTATION_WAIT_FOR_NEW_SETUP);
  // A bar exactly at the exit still waits. The signal already traded is identified by strategy and
  // bar together, which is why the same bar under "ema_cross" is free.
  const std::vector<Case> cases = {
      {"never traded", "Fresh", setup(t * 1000), std::nullopt},
      {"submitted rows do not count", "Submitted", setup((t - 60) * 1000), std::nullopt},
      {"other actions do not count", "Stops", setup((t - 60) * 1000), std::nullopt},
      {"a row keyed by its symbol", "BYSYMBOL", setup((t - 60) * 1000), wait},
      {"signal bar before the last exit", MINT, setup((t - 400) * 1000), wait},
      {"signal bar at the last exit", MINT, setup((t - 300) * 1000), wait},
      {"no signal bar", MINT, Json::object(), wait},
      {"no setup at all", MINT, Json(nullptr), wait},
      {"a new signal after the exit", MINT, setup((t - 200) * 1000), std::nullopt},
      {"the signal an entry was made on", MINT, setup((t + 120) * 1000), std::string(ROTATION_SIGNAL_TRADED)},
      {"the same bar on another strategy", MINT, setup((t + 120) * 1000, "ema_cross"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rotation.block_reason("paper", c.mint, c.setup, t), c.reason) << c.name;
  }
  // The live account has its own journal.
  EXPECT_EQ(rotation.block_reason("live", MINT, setup((t - 400) * 1000), t), std::nullopt);
}

TEST_F(TradeRotationTest, CacheLastsFifteenSecondsAndInvalidateRebuildsAtOnce) {
  const double t = now();
  write_rows(Json::array());
  SharedSettings settings(Json{{"account", "paper"}});
  const Json old_signal = setup((t - 60) * 1000);
  // This first question builds and caches an empty history at time t.
  EXPECT_EQ(rotation.block_reason(settings, MINT, old_signal, t), std::nullopt);

  storage.journal_entry(Json{{"action", "OPEN"}, {"mint", MINT}, {"account", "paper"}});
  EXPECT_EQ(rotation.block_reason(settings, MINT, old_signal, t + 14.9), std::nullopt) << "still the cached history";
  // The age limit is inclusive, and it is measured with the time passed in: the runtime clock has
  // not moved yet.
  EXPECT_EQ(rotation.block_reason(settings, MINT, old_signal, t + 15), std::string(ROTATION_WAIT_FOR_NEW_SETUP))
      << "rebuilt after 15 s";

  // Moves the clock so that the next row is stamped t+1, which last_entry confirms at the end. The
  // cache rebuilt at t+15 is one second old at t+16, so the row stays hidden until invalidate.
  runtime.clock().advance_ms(1000);
  storage.journal_entry(Json{{"action", "OPEN"}, {"mint", "Second"}, {"account", "paper"}});
  EXPECT_EQ(rotation.block_reason("paper", "Second", old_signal, t + 16), std::nullopt);
  rotation.invalidate("paper");
  EXPECT_EQ(rotation.block_reason("paper", "Second", old_signal, t + 16), std::string(ROTATION_WAIT_FOR_NEW_SETUP));
  const auto history = rotation.history("paper", t + 16);
  ASSERT_TRUE(history->contains("Second"));
  EXPECT_DOUBLE_EQ(history->at("Second").last_entry, t + 1);
}

TEST_F(TradeRotationTest, UnreadableJournalRaisesInsteadOfLookingUntraded) {
  // Written past Storage to leave JSON that breaks off in the middle. Reading it as an empty
  // history would let every mint pass, hence the exception.
  std::FILE* file = std::fopen((runtime.data_dir() / "journal_paper.json").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("[{\"action\": \"OPEN\"", file);
  std::fclose(file);
  EXPECT_THROW(rotation.block_reason("paper", MINT, setup(now() * 1000), now()), JournalUnreadable);
}

}  // namespace
}  // namespace trade_rotation_test
}  // namespace tavrin
