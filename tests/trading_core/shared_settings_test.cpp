/*
 * Pins down how SharedSettings, a JSON object shared between threads, behaves for readers, for
 * writers and on saving. A change made through set, merge, update, erase or replace takes effect
 * whole and raises a revision number, while a failed or empty one leaves both record and revision
 * alone. Readers get typed values, plain snapshots, a snapshot paired with its revision, or a
 * shared immutable copy that is reused until the next change. Saving hands the settings to an
 * installed callback, which the concurrency test uses to collect what would have been stored.
 */
#include "trading_core/shared_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/errors.h"

namespace tavrin {
namespace shared_settings_test {
namespace {

// A record whose keys "a", "b" and "c" always change together is consistent when all three
// hold the same value.
bool consistent(const Json& record) {
  // Only "a" is tested for presence, so a record passed here must carry "b" and "c" along with it:
  // a const JSON object may not be indexed with a missing key.
  return record.contains("a") && record["a"] == record["b"] && record["b"] == record["c"];
}

TEST(SharedSettingsReaders, TypedReadersFollowTheirFallbackRules) {
  SharedSettings settings(Json{{"on", true},
                               {"off", false},
                               {"null", nullptr},
                               {"zero", 0},
                               {"one", 1},
                               {"empty_text", ""},
                               {"text", "live"},
                               {"empty_map", Json::object()},
                               {"list", Json::array({1})},
                               {"num_text", "2.5"},
                               {"pct", 0.05}});
  struct FlagCase {
    const char* key;
    bool fallback;
    bool expected;
  };
  // For the present keys the fallback is the opposite of the expected answer, so a reader that
  // wrongly returned the fallback would fail. A stored null therefore reads as false, and only
  // "absent" follows the fallback both ways.
  for (const FlagCase& c : std::vector<FlagCase>{{"on", false, true},
                                                 {"off", true, false},
                                                 {"null", true, false},
                                                 {"zero", true, false},
                                                 {"one", false, true},
                                                 {"empty_text", true, false},
                                                 {"text", false, true},
                                                 {"empty_map", true, false},
                                                 {"list", false, true},
                                                 {"absent", true, true},
                                                 {"absent", false, false}}) {
    EXPECT_EQ(settings.flag(c.key, c.fallback), c.expected) << c.key << " fallback " << c.fallback;
  }

  // Text that parses as a number is converted, so "2.5" gives 2.5, while null, "live" and a
  // missing key all give 9.0.
  EXPECT_DOUBLE_EQ(settings.number_or("pct", 9.0), 0.05);
  EXPECT_DOUBLE_EQ(settings.number_or("num_text", 9.0), 2.5);
  EXPECT_DOUBLE_EQ(settings.number_or("null", 9.0), 9.0);
  EXPECT_DOUBLE_EQ(settings.number_or("text", 9.0), 9.0);
  EXPECT_DOUBLE_EQ(settings.number_or("absent", 9.0), 9.0);

  // Unlike number_or, text does not convert: the stored number 1 yields the fallback, not "1".
  EXPECT_EQ(settings.text("text", "paper"), "live");
  EXPECT_EQ(settings.text("one", "paper"), "paper");
  EXPECT_EQ(settings.text("null", "paper"), "paper");
  EXPECT_EQ(settings.text("absent", "paper"), "paper");

  // A stored null is a value; only an absent key takes the fallback.
  EXPECT_TRUE(settings.get("null", 7).is_null());
  EXPECT_EQ(settings.get("absent", 7), Json(7));
  EXPECT_TRUE(settings.contains("null"));
  EXPECT_FALSE(settings.contains("absent"));
}

TEST(SharedSettingsWriters, EveryChangeRaisesTheRevisionAndNoOpsDoNot) {
  SharedSettings settings;
  const auto r0 = settings.revision();
  settings.set("account", "paper");
  const auto r1 = settings.revision();
  settings.merge(Json{{"account", "live"}, {"bot_enabled", true}});
  const auto r2 = settings.revision();
  settings.update([](Json& record) { record["x"] = 1; });
  const auto r3 = settings.revision();
  EXPECT_TRUE(settings.erase("x"));
  const auto r4 = settings.revision();
  // The key is already gone, so this erase reports false and the revision must still equal r4
  // below.
  EXPECT_FALSE(settings.erase("x"));
  EXPECT_LT(r0, r1);
  EXPECT_LT(r1, r2);
  EXPECT_LT(r2, r3);
  EXPECT_LT(r3, r4);
  EXPECT_EQ(settings.revision(), r4);
  EXPECT_EQ(settings.snapshot(), (Json{{"account", "live"}, {"bot_enabled", true}}));

  const auto versioned = settings.versioned_snapshot();
  EXPECT_EQ(versioned.revision, r4);
  EXPECT_EQ(versioned.record, settings.snapshot());
}

// Hot readers share one copy per revision: every change (and only a change) gives later
// readers a new copy, and a copy already handed out keeps what it held.
TEST(SharedSettingsReaders, TheSharedCopyIsRemadeAfterEveryChangeAndOnlyThen) {
  SharedSettings settings(Json{{"account", "paper"}});
  // Holding this pointer keeps the old copy alive, so a new copy cannot land at the same address
  // and the pointer comparisons below are meaningful.
  std::shared_ptr<const Json> last = settings.shared_snapshot();
  EXPECT_EQ(settings.shared_snapshot().get(), last.get());
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // Order matters: x goes 1, 2, 3 and is then removed, so the erase entry has something to erase
  // and counts as a change.
  const std::vector<Change> changes{
      {"set", [&] { settings.set("x", 1); }},
      {"merge", [&] { settings.merge(Json{{"x", 2}}); }},
      {"update", [&] { settings.update([](Json& record) { record["x"] = 3; }); }},
      {"erase", [&] { settings.erase("x"); }},
      {"replace", [&] { settings.replace(Json{{"account", "live"}}); }},
  };
  for (const Change& change : changes) {
    // A deep copy of the contents, needed to show that the change did not edit the handed-out copy
    // in place.
    const Json held = *last;
    change.apply();
    const std::shared_ptr<const Json> now = settings.shared_snapshot();
    EXPECT_NE(now.get(), last.get()) << change.name;
    EXPECT_EQ(*now, settings.snapshot()) << change.name;
    EXPECT_EQ(*last, held) << change.name;
    last = now;
  }
  EXPECT_FALSE(settings.erase("missing"));
  EXPECT_EQ(settings.shared_snapshot().get(), last.get());
}

TEST(SharedSettingsWriters, FailedChangesLeaveTheRecordUntouched) {
  SharedSettings settings(Json{{"a", 1}, {"b", 1}});
  const Json before = settings.snapshot();
  const auto revision = settings.revision();

  // The mutator has already written a = 2 when it throws, so the check below for a = 1 proves that
  // partial edits are dropped.
  EXPECT_THROW(settings.update([](Json& record) {
    record["a"] = 2;
    throw std::runtime_error("validation failed halfway");
  }),
               std::runtime_error);
  // The mutator itself succeeds here; it is the resulting non-object record that gets rejected.
  EXPECT_THROW(settings.update([](Json& record) { record = Json::array(); }), ValueError);
  EXPECT_THROW(settings.replace(Json("not a mapping")), ValueError);
  EXPECT_THROW(settings.merge(Json::array({1, 2})), ValueError);

  EXPECT_EQ(settings.snapshot(), before);
  EXPECT_EQ(settings.revision(), revision);
}

TEST(SharedSettingsWriters, UpdateReturnsTheMutatorsResult) {
  SharedSettings settings(Json{{"buy_pause_until", 0}});
  // The test and the write sit in one update call, so no other writer can come between them. Here
  // 0 becomes 100 and true comes back; a second run would find 100 and return false.
  const bool changed = settings.update([](Json& record) {
    if (record["buy_pause_until"] == 0) {
      record["buy_pause_until"] = 100;
      return true;
    }
    return false;
  });
  EXPECT_TRUE(changed);
  EXPECT_EQ(settings.get("buy_pause_until"), Json(100));
  EXPECT_EQ(settings.read([](const Json& record) { return record.size(); }), 1u);
}

TEST(SharedSettingsConcurrency, ReadersAndSavesNeverSeeAHalfMadeChange) {
  SharedSettings settings(Json{{"a", 0}, {"b", 0}, {"c", 0}, {"keep", "x"}});

  std::mutex saved_mutex;
  std::vector<Json> saved;
  settings.set_saver([&](const SharedSettings& record) {
    // Serialise saves like the storage lock does, so the last save holds the last record.
    std::lock_guard lock(saved_mutex);
    // The snapshot is taken with the lock held; taken before it, an older record could be appended
    // after a newer one.
    saved.push_back(record.snapshot());
  });

  constexpr int kChanges = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};

  std::vector<std::thread> writers;
  // Three kinds of writers that each change the three keys together.
  writers.emplace_back([&] {
    for (int i = 1; i <= kChanges; ++i) {
      settings.update([i](Json& record) {
        record["a"] = i;
        record["b"] = i;
        record["c"] = i;
      });
    }
  });
  // The writers use separate ranges, 1 to 2000, -1 to -2000 and 100001 to 102000, so a mix of two
  // writers' values can never pass as consistent.
  writers.emplace_back([&] {
    for (int i = 1; i <= kChanges; ++i) {
      settings.merge(Json{{"a", -i}, {"b", -i}, {"c", -i}});
    }
  });
  writers.emplace_back([&] {
    for (int i = 1; i <= kChanges; ++i) {
      settings.replace(Json{{"a", 100000 + i}, {"b", 100000 + i}, {"c", 100000 + i}, {"keep", "x"}});
      settings.save();
    }
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (!consistent(settings.snapshot())) {
          ++inconsistent;
        }
        if (!settings.read([](const Json& record) { return consistent(record); })) {
          ++inconsistent;
        }
        const auto versioned = settings.versioned_snapshot();
        if (!consistent(versioned.record)) {
          ++inconsistent;
        }
        // The temporary shared pointer lives until the whole expression ends, which keeps the copy
        // valid during the check.
        if (!consistent(*settings.shared_snapshot())) {
          ++inconsistent;
        }
        settings.save();
      }
    });
  }

  // Writers are joined before the flag is set, because readers loop until then; joining the
  // readers first would never return.
  for (auto& writer : writers) {
    writer.join();
  }
  done = true;
  for (auto& reader : readers) {
    reader.join();
  }
  // With all threads finished, this save records the final state, which the comparison with
  // saved.back() relies on.
  settings.save();

  EXPECT_EQ(inconsistent.load(), 0);
  std::lock_guard lock(saved_mutex);
  // Stops the test here if nothing was saved, since the loop would pass without checking anything
  // and back() needs an element.
  ASSERT_FALSE(saved.empty());
  for (const Json& record : saved) {
    ASSERT_TRUE(consistent(record)) << record.dump();
  }
  EXPECT_EQ(saved.back(), settings.snapshot());
  // Holds only if the count starts at 0 and rises by exactly one per change, with reads and saves
  // adding nothing: 3 * 2000 = 6000.
  EXPECT_EQ(settings.revision(), static_cast<std::uint64_t>(3 * kChanges));
}

TEST(SharedSettingsPersistence, SaveWithoutSaverKeepsTheRecordInMemoryAndSaverErrorsReachTheCaller) {
  SharedSettings settings(Json{{"account", "paper"}});
  EXPECT_FALSE(settings.has_saver());
  EXPECT_NO_THROW(settings.save());

  // The saver's exception must pass through save to the caller, and the record in memory stays
  // readable afterwards.
  settings.set_saver([](const SharedSettings&) { throw std::runtime_error("No space left on device"); });
  EXPECT_TRUE(settings.has_saver());
  EXPECT_THROW(settings.save(), std::runtime_error);
  EXPECT_EQ(settings.text("account"), "paper");
}

}  // namespace
}  // namespace shared_settings_test
}  // namespace tavrin
