/*
 * Exercises the storage maintenance service: which policy values it accepts and saves, when it
 * blocks buys, what its status reports, how storage failures become HTTP replies and when its
 * cleanup thread runs. Tests build a Service on its own runtime root, with a clock they can
 * advance and a free-space figure they can set, so results do not depend on the real disk. Some
 * checks call the service directly, others go through a router after register_on has been called
 * on it. Free space is read live while file totals are cached, so a test that changes files must
 * also advance the clock before it sees them.
 */
#include "dashboard_server/storage_maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "platform/errors.h"
#include "trading_core/storage.h"
#include "trading_core/storage_policy.h"

namespace tavrin {
namespace storage_maintenance_test {
namespace {

namespace fs = std::filesystem;

// Member order matters: storage is built from rt, and the service from both. Destruction runs the
// other way, so the service goes before the storage and clock it was given.
struct Service {
  kit::TestRuntime rt;
  Storage storage{rt.root(), rt.clock()};
  // Free space in MB as the probe reports it. The probe lambda shares ownership, so a test can
  // change the figure under a running service.
  std::shared_ptr<std::atomic<int64_t>> free_mb = std::make_shared<std::atomic<int64_t>>(100'000);
  std::unique_ptr<StorageMaintenance> service;
  web::Router router;

  Service() { build(); }
  // Can be called again to imitate a restart: storage, its files and the router stay as they are,
  // and a new service replaces the old one.
  void build() {
    auto free = free_mb;
    service = std::make_unique<StorageMaintenance>(
        rt.clock(), storage, rt.root(),
        [free](const fs::path&) -> std::optional<std::uintmax_t> {
          // A negative figure stands for a disk that cannot be read, which the service must treat
          // differently from a full one.
          if (free->load() < 0) {
            return std::nullopt;
          }
          return static_cast<std::uintmax_t>(free->load()) * static_cast<std::uintmax_t>(MB);
        },
        nullptr, nullptr);
  }
};

// Stands behind the GuardedExecutor and notes the action of each order that gets through, so a
// blocked buy shows up as a missing entry.
class RecordingExecutor final : public LiveExecutor {
 public:
  std::vector<std::string> sent;
  bool enabled() const override { return true; }
  double priority_fee() const override { return 0.0; }
  TradeResult trade(const TradeOrder& order) override {
    sent.push_back(order.action);
    TradeResult result;
    result.action = order.action;
    return result;
  }
  ConfirmationResult confirm_signature(const std::string&, double) override { return {}; }
  std::optional<TransactionDetails> transaction_details(const std::string&) override { return std::nullopt; }
  WalletView cached_wallet_summary() const override { return {}; }
};

TEST(StorageMaintenancePolicy, ValidationTexts) {
  struct Case {
    Json values;
    std::string error;  // "" = accepted
    Json accepted;
  };
  // Numbers and text are treated differently: 10.9 is cut to 10, but the text "10.5" is refused,
  // while " 60 " is trimmed and read. A boolean is not taken as a number, nor 1 as on/off. The
  // last case passes although stop_mb is above warning_mb, because validate looks at each value by
  // itself; the two are compared when settings are posted.
  const std::vector<Case> cases = {
      {Json::array(), "Invalid settings", nullptr},
      {{{"enabled", 1}}, "Expected on/off", nullptr},
      {{{"enabled", false}}, "", {{"enabled", false}}},
      {{{"interval_minutes", true}}, "Invalid interval_minutes", nullptr},
      {{{"interval_minutes", "ten"}}, "Invalid interval_minutes", nullptr},
      {{{"interval_minutes", "10.5"}}, "Invalid interval_minutes", nullptr},
      {{{"interval_minutes", 10.9}}, "", {{"interval_minutes", 10}}},
      {{{"interval_minutes", " 60 "}}, "", {{"interval_minutes", 60}}},
      {{{"interval_minutes", 4}}, "Outside allowed range: interval_minutes", nullptr},
      {{{"candle_days", 91}}, "Outside allowed range: candle_days", nullptr},
      {{{"max_mb", 1}}, "Unknown setting: max_mb", nullptr},
      {{{"stop_mb", 4096}, {"warning_mb", 1024}}, "", {{"stop_mb", 4096}, {"warning_mb", 1024}}},
  };
  for (const auto& c : cases) {
    // One loop covers both outcomes. A wrongly accepted value fails on the non-empty error text,
    // and a wrongly refused one fails in the catch, where its message is compared with "".
    try {
      const Json out = StorageMaintenance::validate(c.values);
      EXPECT_TRUE(c.error.empty()) << c.values.dump() << " accepted";
      EXPECT_EQ(out, c.accepted) << c.values.dump();
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.error) << c.values.dump();
    }
  }
}

TEST(StorageMaintenancePolicy, SavedMergedAppliedAndReadBack) {
  Service s;
  s.service->register_on(s.router);
  auto post = [&](const Json& body) {
    return kit::call(s.router, kit::web_request("POST", "/api/storage/settings", body.dump()));
  };
  auto refused = post(Json{{"max_mb", 1}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json_body().value(), (Json{{"error", "Unknown setting: max_mb"}}));
  // Just stop_mb is sent, so it is compared with the warning threshold already in force: the route
  // checks the merged policy, not the posted part.
  auto thresholds = post(Json{{"stop_mb", 2048}});
  EXPECT_EQ(thresholds.json_body().value(), (Json{{"error", "Warning threshold must exceed stop threshold"}}));
  // Neither refused request may leave a file behind.
  EXPECT_FALSE(fs::exists(s.storage.DATA_DIR() / "storage_policy.json"));

  EXPECT_EQ(post(Json{{"rejection_days", 3}, {"enabled", false}}).json_body().value(), (Json{{"ok", true}}));
  // A saved policy reaches the running storage at once, without a rebuild.
  EXPECT_EQ(s.storage.rejection_days(), 3);
  const Json saved = s.storage.load_json("storage_policy.json", Json());
  EXPECT_EQ(saved["rejection_days"], 3);
  EXPECT_EQ(saved["enabled"], false);
  // interval_minutes was not posted, so the 30 comes from the merge: the file holds the whole
  // policy, not the two changed values.
  EXPECT_EQ(saved["interval_minutes"], 30);

  // A new service reads the file; a broken one leaves every default.
  s.build();
  EXPECT_EQ(s.service->policy()["rejection_days"], 3);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next build reads it.
  std::ofstream(s.storage.DATA_DIR() / "storage_policy.json") << R"({"rejection_days": 99, "quote_days": 2})";
  s.build();
  EXPECT_EQ(s.service->policy(), DEFAULTS.to_json());
  // Storage still held the 3 saved above. It returns to 7 because building a service also applies
  // its policy to storage, defaults included.
  EXPECT_EQ(s.storage.rejection_days(), 7);
}

TEST(StorageMaintenanceEntry, RefusesBuysOnLowOrUnknownDiskOnly) {
  struct Case {
    int64_t free_mb;  // negative: unreadable
    bool compacting;
    std::string reason;
  };
  // 512 MB still passes and 511 does not, so the limit itself is allowed. Compaction blocks buys
  // even with plenty of space.
  const std::vector<Case> cases = {
      {100'000, false, ""},
      {512, false, ""},
      {511, false, "New entries paused: low disk space. Free space before buying."},
      {-1, false, "New entries paused: disk space cannot be checked"},
      {100'000, true, "New entries paused while cache compaction finishes"},
  };
  for (const auto& c : cases) {
    Service s;
    s.free_mb->store(c.free_mb);
    s.service->compacting.store(c.compacting);
    const EntryCheck check = s.service->entry_check();
    EXPECT_EQ(check.allowed, c.reason.empty()) << c.free_mb;
    EXPECT_EQ(check.reason, c.reason) << c.free_mb;

    auto inner = std::make_unique<RecordingExecutor>();
    // Taken before the move, since the GuardedExecutor owns the recorder afterwards. The pointer
    // is valid as long as executor lives.
    RecordingExecutor* recorded = inner.get();
    GuardedExecutor executor(std::move(inner));
    // assert_entry throws a ValueError carrying the same text entry_check returns as its reason,
    // and the guard runs before the order is passed on.
    executor.set_entry_guard([&s] { s.service->assert_entry(); });
    TradeOrder buy;
    buy.mint = "MintA";
    // Upper case on purpose: the guard must recognise a buy however it is written, while the sell
    // below is lower case.
    buy.action = "BUY";
    TradeOrder sell;
    sell.mint = "MintA";
    sell.action = "sell";
    if (c.reason.empty()) {
      EXPECT_NO_THROW(executor.trade(buy));
    } else {
      try {
        executor.trade(buy);
        // Without this line a buy that slipped through would throw nothing and the case would
        // pass.
        ADD_FAILURE() << "buy passed with " << c.free_mb << " MB free";
      } catch (const ValueError& error) {
        EXPECT_EQ(error.what(), c.reason);
      }
    }
    // Sells and exits always go through.
    EXPECT_NO_THROW(executor.trade(sell));
    EXPECT_EQ(recorded->sent.back(), "sell");
    // Two orders when the buy was allowed, one when it was blocked: the refused buy did not reach
    // the inner executor.
    EXPECT_EQ(recorded->sent.size(), c.reason.empty() ? 2u : 1u);
  }
}

TEST(StorageMaintenanceStatus, GroupsLargestFilesWarningAndCache) {
  Service s;
  auto write = [&](const fs::path& file, size_t bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
  };
  write(s.rt.root() / "server.log", 2 * MB);
  write(s.rt.root() / "server.log.1", 1000);
  write(s.storage.DATA_DIR() / "observed_prices.sqlite3", 3 * MB);
  write(s.storage.DATA_DIR() / "observed_prices.sqlite3-wal", 100);
  write(s.storage.DATA_DIR() / "journal_paper.json", 500);
  write(s.rt.root() / "outside" / "big.bin", 4 * MB);
  // The target is removed on the next line, leaving a dangling link. The walk has to get past it,
  // and the 4 MB must not appear in the totals.
  fs::create_symlink(s.rt.root() / "outside", s.storage.DATA_DIR() / "linked");
  fs::remove_all(s.rt.root() / "outside");
  // A log-like name inside the data directory does not make it a server log: its 10 bytes join the
  // 500 of the journal, giving 510 for account_and_other.
  write(s.storage.DATA_DIR() / "nested" / "server.log.old", 10);

  Json status = s.service->status();
  EXPECT_EQ(status["breakdown"]["server_logs"], 2 * MB + 1000);
  EXPECT_EQ(status["breakdown"]["market_cache"], 3 * MB + 100);
  EXPECT_EQ(status["breakdown"]["account_and_other"], 510);
  // The sum of the three groups: (2 MB + 1000) + (3 MB + 100) + 510.
  EXPECT_EQ(status["used_bytes"], 5 * MB + 1610);
  EXPECT_EQ(status["log_bytes"], 2 * MB + 1000);
  // The files of 1000 bytes and less are left out of the list. What remains is sorted by size,
  // with names relative to the root.
  ASSERT_EQ(status["largest_files"].size(), 2u);
  EXPECT_EQ(status["largest_files"][0], (Json{{"name", "data/observed_prices.sqlite3"}, {"bytes", 3 * MB},
                                              {"disposable", true}}));
  EXPECT_EQ(status["largest_files"][1]["name"], "server.log");
  EXPECT_EQ(status["free_bytes"], 100'000 * MB);
  EXPECT_EQ(status["warning"], "");
  EXPECT_EQ(status["entries_blocked"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["progress"], "Idle");
  EXPECT_TRUE(status["last_cleanup_at"].is_null());
  EXPECT_EQ(status["settings"], DEFAULTS.to_json());

  // The file part is cached for 15 s; the live part is not.
  write(s.storage.DATA_DIR() / "journal_live.json", 1000);
  s.free_mb->store(2000);
  status = s.service->status();
  // Still 510 although 1000 bytes were just added, while the warning below already follows the new
  // free space.
  EXPECT_EQ(status["breakdown"]["account_and_other"], 510);
  EXPECT_EQ(status["warning"], "Low disk space: consider cleanup");
  s.free_mb->store(100);
  // 100 MB is under the stop threshold, so the text about paused entries replaces the milder
  // warning.
  EXPECT_EQ(s.service->status()["warning"], "New entries paused: low disk space. Free space before buying.");
  EXPECT_EQ(s.service->status()["entries_blocked"], true);
  // Exactly the cache's lifetime, so the next status walks the files again and finds 510 + 1000 =
  // 1510.
  s.rt.clock().advance_ms(15'000);
  EXPECT_EQ(s.service->status()["breakdown"]["account_and_other"], 1510);

  // start() is not called in this test, yet a requested cleanup already counts as running.
  s.service->request_cleanup();
  EXPECT_EQ(s.service->status()["running"], true);
}

TEST(StorageMaintenanceErrors, DiskFullRepliesAndRejectionGuard) {
  Service s;
  s.service->register_on(s.router);
  s.router.post("/api/full", [](const web::Request&) -> web::Reply {
    throw TavrinError(ErrorKind::OS, "Cannot write rejections.json: No space left on device");
  });
  s.router.post("/api/quota", [](const web::Request&) -> web::Reply {
    throw std::filesystem::filesystem_error("write", std::make_error_code(std::errc::no_space_on_device));
  });
  // The same error kind as /api/full, differing in the message alone, so it is the text that
  // separates a 507 from a 500.
  s.router.post("/api/denied", [](const web::Request&) -> web::Reply {
    throw TavrinError(ErrorKind::OS, "Cannot write x: Permission denied");
  });
  s.router.post("/api/other", [](const web::Request&) -> web::Reply { throw std::runtime_error("boom"); });
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/full", 507, "Disk full. Free space before buying or saving records."},
           {"/api/quota", 507, "Disk full. Free space before buying or saving records."},
           {"/api/denied", 500, "Storage request failed; check server.log"},
           {"/api/other", 500, "Tavrin could not complete this request. Check server.log for details."},
       }) {
    auto reply = kit::call(s.router, kit::web_request("POST", c.path));
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.json_body().value(), (Json{{"error", c.error}})) << c.path;
  }

  // A normal result passes through unchanged. A full disk becomes 0 plus an entry in the status
  // errors, so the caller carries on, and other exceptions are passed on as they are.
  EXPECT_EQ(s.service->guard_rejections([] { return 3; }), 3);
  EXPECT_EQ(s.service->guard_rejections([]() -> int {
    throw TavrinError(ErrorKind::OS, "Cannot write rejections.json: No space left on device");
  }),
            0);
  EXPECT_EQ(s.service->status()["errors"], Json::array({"Disk full: rejection records could not be saved"}));
  EXPECT_THROW(s.service->guard_rejections([]() -> int { throw std::runtime_error("other"); }), std::runtime_error);
}

TEST(StorageMaintenanceGuard, CompactionRefusesOnlyRestarts) {
  Service s;
  s.service->register_on(s.router);
  s.router.post("/api/session/start", [](const web::Request&) { return web::Reply::json(Json{{"ok", true}}); });
  struct Case {
    bool compacting;
    std::string body;
    int status;
  };
  // An empty body and one without an action count as a start, so they are refused during
  // compaction. Stopping has to stay possible.
  for (const Case& c : std::vector<Case>{{false, "{}", 200},
                                         {true, "{}", 409},
                                         {true, "", 409},
                                         {true, R"({"action":"start"})", 409},
                                         {true, R"({"action":"stop"})", 200}}) {
    // Set directly, so the guard is tested without running a compaction.
    s.service->compacting.store(c.compacting);
    auto reply = kit::call(s.router, kit::web_request("POST", "/api/session/start", c.body));
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (c.status == 409) {
      EXPECT_EQ(reply.json_body().value()["error"], "Wait for cache compaction to finish before restarting services");
    }
  }
}

TEST(StorageMaintenanceCleanup, ThreadRunsAtStartAndWhenWoken) {
  Service s;
  ASSERT_TRUE(s.service->start());  // the thread waits for its run
  // The callback below uses these locals by reference and the service was declared before them, so
  // it would outlive them. That is why the test resets the service itself at the end.
  std::mutex lock;
  std::condition_variable changed;
  int runs = 0;
  s.service->set_cleanup_run([&] {
    std::lock_guard guard(lock);
    ++runs;
    changed.notify_all();
  });
  EXPECT_FALSE(s.service->start());  // once
  // Waiting on the count rather than on the signal means a run that finished before the wait began
  // is still seen. Ten seconds bounds a run that does not come.
  auto wait_for = [&](int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return runs >= count; });
  };
  EXPECT_TRUE(wait_for(1));
  for (int i = 0; i < 1999; ++i) {
    s.service->note_write();
  }
  s.service->note_write();  // the 2000th write asks for a run
  EXPECT_TRUE(wait_for(2));
  s.service.reset();  // stops and joins the thread
}

}  // namespace
}  // namespace storage_maintenance_test
}  // namespace tavrin
