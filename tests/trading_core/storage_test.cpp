#include "trading_core/storage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "kit/sanitizer_runtime.h"
#include "platform/state_json.h"

namespace tavrin {
namespace storage_test {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-storage-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return made;
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Captures what the storage logs.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const {
    std::string out;
    for (const auto& line : sink_->last_formatted()) {
      out += line;
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    store_ = std::make_unique<Storage>(dir_, clock_);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  fs::path file(std::string_view name) const { return store_->_path(name); }
  std::vector<std::string> temp_leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(store_->DATA_DIR())) {
      if (entry.path().extension() == ".tmp") {
        out.push_back(entry.path().filename().string());
      }
    }
    return out;
  }

  // Forks a writer that runs `write(writer, n)` for n = 0, 1, 2 ... until it is killed; once
  // two writes are done (so the writer is in its loop and one write's duration is known), kills
  // it at a random moment within about two more.
  void kill_writer_midway(std::mt19937& rng, const std::function<void(Storage&, int)>& write) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      Storage writer(dir_, clock_);
      for (int n = 0;; ++n) {
        write(writer, n);
        [[maybe_unused]] auto sent = ::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto period = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
    ::close(ready[0]);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, 2 * period.count())(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }

  fs::path dir_;
  ManualClock clock_{1718093702125000 / 1000};  // 2024-06-11T08:15:02.125+00:00
  std::unique_ptr<Storage> store_;
};

// ---------------------------------------------------------------- data folder

TEST(DataRoot, ComesFromTheVariableOrAPrivateUserFolder) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    EnvStore::Map env;
    std::string root;
    bool is_default;
  };
  const Case cases[] = {
      {{{"TAVRIN_DATA_DIR", "/srv/tav/"}, {"HOME", "/home/u"}}, "/srv/tav", false},
      {{{"TAVRIN_DATA_DIR", "/srv/./a/../tav"}, {"HOME", "/home/u"}}, "/srv/tav", false},
      {{{"TAVRIN_DATA_DIR", "~/Vessa"}, {"HOME", "/home/u"}}, "/home/u/Vessa", false},
      {{{"TAVRIN_DATA_DIR", "~"}, {"HOME", "/home/u"}}, "/home/u", false},
      {{{"TAVRIN_DATA_DIR", "rel/dir"}, {"HOME", "/home/u"}}, cwd + "/rel/dir", false},
      {{{"TAVRIN_DATA_DIR", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/Tavrin Vessa", true},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/Tavrin Vessa", true},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/x/data"}}, "/x/data/Tavrin Vessa", true},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}}, "/home/u/.local/share/Tavrin Vessa", true},
  };
  for (const auto& c : cases) {
    EnvStore env(c.env);
    const DataRoot got = resolve_data_root(env);
    EXPECT_EQ(got.root.string(), c.root);
    EXPECT_EQ(got.is_default, c.is_default) << c.root;
  }
}

TEST(DataRoot, DefaultFolderIsCreatedPrivate) {
  const fs::path home = make_temp_dir();
  EnvStore env({{"HOME", home.string()}});
  const DataRoot where = resolve_data_root(env);
  const ManualClock clock;
  {
    Storage store(where.root, clock, where.is_default);
    EXPECT_EQ(store.DATA_DIR(), home / ".local/share/Tavrin Vessa/data");
    for (const fs::path& p : {home / ".local", home / ".local/share", where.root, store.DATA_DIR()}) {
      EXPECT_EQ(mode_of(p), 0700u) << p;
    }
  }
  // A default folder left readable by an older build is narrowed again.
  ::chmod(where.root.c_str(), 0755);
  ::chmod((where.root / "data").c_str(), 0775);
  Storage again(where.root, clock, true);
  EXPECT_EQ(mode_of(where.root), 0700u);
  EXPECT_EQ(mode_of(again.DATA_DIR()), 0700u);
  fs::remove_all(home);
}

// ---------------------------------------------------------------- state files

// The data folder is made again, private, by the first write after it went away; where a
// plain file stands in its place the write fails with the system's error and leaves it be.
TEST_F(StorageTest, AWriteMakesAMissingDataFolderAgain) {
  fs::remove_all(store_->DATA_DIR());
  store_->save_json("settings.json", Json{{"a", 1}});
  EXPECT_EQ(read_bytes(file("settings.json")), "{\"a\":1}");
  EXPECT_EQ(mode_of(store_->DATA_DIR()), 0700u);

  fs::remove_all(store_->DATA_DIR());
  write_bytes(store_->DATA_DIR(), "not a folder");
  EXPECT_THROW(store_->save_json("settings.json", Json{{"a", 2}}), TavrinError);
  EXPECT_EQ(read_bytes(store_->DATA_DIR()), "not a folder");
}

TEST_F(StorageTest, SavedFileHoldsTheCompactAsciiFormPrivately) {
  Json value = Json::object();
  value["name"] = "Caf\xc3\xa9 \xf0\x9f\x9a\x80";
  value["price"] = 1.0;
  value["count"] = 3;
  value["bad"] = std::nan("");
  value["up"] = HUGE_VAL;
  value["down"] = -HUGE_VAL;
  value["list"] = Json::array({0.1, nullptr, true});
  store_->save_json("settings.json", value);

  EXPECT_EQ(read_bytes(file("settings.json")),
            R"({"name":"Caf\u00e9 \ud83d\ude80","price":1.0,"count":3,"bad":NaN,"up":Infinity,"down":-Infinity,)"
            R"("list":[0.1,null,true]})");
  EXPECT_EQ(mode_of(file("settings.json")), 0600u);
  EXPECT_TRUE(temp_leftovers().empty());

  const Json back = store_->load_json("settings.json", Json::object());
  EXPECT_TRUE(std::isnan(back["bad"].get<double>()));
  EXPECT_EQ(back["up"].get<double>(), HUGE_VAL);
  EXPECT_EQ(back["name"], value["name"]);
  EXPECT_TRUE(back["price"].is_number_float());
}

TEST_F(StorageTest, LoadFallsBackOnMissingOrBrokenFiles) {
  const Json fallback = {{"default", true}};
  struct Case {
    const char* label;
    std::optional<std::string> bytes;  // nothing: no file
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"not json", std::string("not json at all")},
      {"truncated", std::string(R"({"a":[1,2)")},
      {"empty", std::string()},
      {"invalid utf-8", std::string("\"\xff\"")},
  };
  for (const auto& c : cases) {
    fs::remove(file("probe.json"));
    if (c.bytes) {
      write_bytes(file("probe.json"), *c.bytes);
    }
    EXPECT_EQ(store_->load_json("probe.json", fallback), fallback) << c.label;
  }
  fs::create_directory(file("folder.json"));
  EXPECT_EQ(store_->load_json("folder.json", fallback), fallback);
}

TEST_F(StorageTest, NamesMustBePlainFileNames) {
  for (const char* bad : {"", ".", "..", "../x.json", "sub/x.json", "/etc/passwd"}) {
    EXPECT_THROW(store_->save_json(bad, Json::array()), ValueError) << bad;
    EXPECT_EQ(store_->load_json(bad, Json(7)), Json(7)) << bad;
  }
}

TEST_F(StorageTest, NonDisposableListIsStoredWhole) {
  Json rows = Json::array();
  for (int i = 0; i < 2500; ++i) {
    rows.push_back({{"ts", 1}});
  }
  store_->save_json("settings.json", rows);
  EXPECT_EQ(store_->load_json("settings.json", Json()).size(), 2500u);
  store_->save_json("rejections.json", rows);  // disposable: trimmed (old stamps and the cap)
  EXPECT_TRUE(store_->load_json("rejections.json", Json()).empty());
}

// The age limit of rejection rows belongs to each storage object, not to the process.
TEST_F(StorageTest, RejectionRowsKeepTheStoragesOwnAgeLimit) {
  const double now_ms = static_cast<double>(clock_.now_ms());
  const Json rows = Json::array({Json{{"ts", now_ms - 8 * 86400000.0}, {"i", 1}}, Json{{"ts", now_ms}, {"i", 2}}});
  store_->save_json("rejections.json", rows);
  EXPECT_EQ(store_->load_json("rejections.json", Json()).size(), 1u);  // 7 days by default
  store_->set_rejection_days(10);
  store_->save_json("rejections.json", rows);
  EXPECT_EQ(store_->load_json("rejections.json", Json()).size(), 2u);
  Storage other(dir_, clock_);
  other.save_json("rejections.json", rows);
  EXPECT_EQ(other.load_json("rejections.json", Json()).size(), 1u);
}

// A file that cannot be written in full (here: beyond the process's file-size limit, as on
// a full disk) raises, leaves the old file and removes the temporary file.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST_F(StorageTest, FailedSaveKeepsTheOldFile) {
  store_->save_json("settings.json", Json{{"v", 1}});
  const std::string before = read_bytes(file("settings.json"));
  try {
    FileSizeLimit limit(256);
    store_->save_json("settings.json", Json{{"v", std::string(4096, 'x')}});
    ADD_FAILURE() << "save beyond the limit succeeded";
  } catch (const TavrinError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OS);
    EXPECT_NE(std::string(e.what()).find("settings.json"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_bytes(file("settings.json")), before);
  EXPECT_TRUE(temp_leftovers().empty());
}

// Only the temporary files of state writes are removed at start: other names stay.
TEST_F(StorageTest, StartRemovesOnlyLeftoversOfStateWrites) {
  store_->save_json("state.json", Json{{"kept", true}});
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"settings.json.ab12_x9z.tmp", true},
      {"journal_live.json.00000000.tmp", true},
      {"settings.json.AB12CDEF.tmp", false},   // not our alphabet
      {"settings.json.abc.tmp", false},        // not eight characters
      {"notes.txt.abcdefgh.tmp", false},       // not a state file's name
      {".json.abcdefgh.tmp", false},           // no name at all
      {"settings.json.tmp", false},
      {"state.json", false},
      {"download.tmp", false},
  };
  for (const Case& item : cases) {
    if (item.name != "state.json") {
      std::ofstream(store_->DATA_DIR() / item.name) << "x";
    }
  }
  fs::create_directory(store_->DATA_DIR() / "folder.json.abcdefgh.tmp");
  const std::vector<std::string> removed = remove_state_write_leftovers(store_->DATA_DIR());
  for (const Case& item : cases) {
    EXPECT_EQ(fs::exists(store_->DATA_DIR() / item.name), !item.removed) << item.name;
    EXPECT_EQ(std::count(removed.begin(), removed.end(), item.name), item.removed ? 1 : 0) << item.name;
  }
  EXPECT_TRUE(fs::is_directory(store_->DATA_DIR() / "folder.json.abcdefgh.tmp"));
  EXPECT_EQ(store_->load_json("state.json", Json()), (Json{{"kept", true}}));
}

// A writer killed at any moment leaves the file wholly old or wholly new.
TEST_F(StorageTest, KilledWriterNeverLeavesATornFile) {
  if (kit::under_thread_sanitizer()) {
    // One thread per process and a fork per round: ThreadSanitizer has nothing to find here and
    // makes each save so slow that the rounds take minutes.
    GTEST_SKIP() << "covered by the plain and AddressSanitizer builds";
  }
  auto doc = [](int n) {
    Json rows = Json::array();
    // Few, long rows: cheap to serialise, slow to write, so kills often land mid-write.
    for (int i = 0; i < 16; ++i) {
      rows.push_back({{"gen", n}, {"i", i}, {"pad", std::string(64 * 1024, static_cast<char>('a' + n % 26))}});
    }
    return rows;
  };
  store_->save_json("state.json", doc(0));
  std::mt19937 rng(7);
  // Rounds go on until three kills landed inside a save, which leaves its temporary file
  // (instrumented builds spend more of each save serialising and need more rounds).
  int interrupted = 0;
  int round = 0;
  for (; round < 400 && interrupted < 3; ++round) {
    const Json docs[2] = {doc(2 * round + 1), doc(2 * round + 2)};
    kill_writer_midway(rng, [&docs](Storage& writer, int n) { writer.save_json("state.json", docs[n % 2]); });
    if (HasFatalFailure()) {
      return;
    }
    const std::string bytes = read_bytes(file("state.json"));
    Json parsed;
    ASSERT_NO_THROW(parsed = parse_state_json(bytes)) << "torn after round " << round;
    ASSERT_EQ(parsed.size(), 16u);
    const int gen = parsed[0]["gen"].get<int>();
    EXPECT_EQ(bytes, dump_state_json(doc(gen)));
    EXPECT_TRUE(gen == 2 * round + 1 || gen == 2 * round + 2) << gen;
    auto leftovers = temp_leftovers();
    interrupted += leftovers.empty() ? 0 : 1;
    // What a start removes is exactly what the kill left behind.
    auto removed = remove_state_write_leftovers(store_->DATA_DIR());
    std::sort(leftovers.begin(), leftovers.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, leftovers);
    EXPECT_TRUE(temp_leftovers().empty());
  }
  EXPECT_EQ(interrupted, 3);
}

// ---------------------------------------------------------------- journals

TEST_F(StorageTest, JournalRowHasIdTimestampAccountThenWriterFields) {
  Json fields = Json::object();
  fields["account"] = "LIVE";
  fields["action"] = "OPEN";
  fields["symbol"] = "Mint1";
  fields["price"] = 2.0;
  fields["signature"] = "sig-1";
  const Json row = store_->journal_entry(fields);
  const std::string expected =
      R"({"id":1,"timestamp":"2024-06-11T08:15:02.125000+00:00","account":"live","action":"OPEN",)"
      R"("symbol":"Mint1","price":2.0,"signature":"sig-1"})";
  EXPECT_EQ(dump_state_json(row), expected);
  EXPECT_EQ(read_bytes(file("journal_live.json")), "[" + expected + "]");
  EXPECT_FALSE(fs::exists(file("journal_paper.json")));

  // A writer that gives no account writes to the paper journal, account last.
  const Json paper = store_->journal_entry(Json{{"action", "OPEN"}});
  EXPECT_EQ(dump_state_json(paper),
            R"({"id":1,"timestamp":"2024-06-11T08:15:02.125000+00:00","account":"paper","action":"OPEN"})");
}

TEST(JournalTimestamp, IsoUtcWithMicrosecondsWhenNotZero) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {1718093702.0, "2024-06-11T08:15:02+00:00"},
      {1718093702.000001, "2024-06-11T08:15:02.000001+00:00"},
      {1718093702.5, "2024-06-11T08:15:02.500000+00:00"},
      {1718093702.9999996, "2024-06-11T08:15:03+00:00"},
      {0.0, "1970-01-01T00:00:00+00:00"},
      {951782400.25, "2000-02-29T00:00:00.250000+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_utc_timestamp(c.seconds), c.text);
  }
}

TEST_F(StorageTest, IdsCountPerAccountFile) {
  write_bytes(file("journal_paper.json"), R"([{"id":3,"account":"paper"},{"id":7,"account":"paper"},{"account":"paper"}])");
  write_bytes(file("journal.json"), R"([{"id":50,"account":"live"}])");
  EXPECT_EQ(store_->journal_entry(Json{{"account", "live"}})["id"], 1);  // legacy rows do not count
  EXPECT_EQ(store_->journal_entry(Json{{"account", "paper"}})["id"], 8);
  EXPECT_EQ(store_->journal_entry(Json{{"account", "live"}})["id"], 2);
  EXPECT_EQ(store_->journal_entry(Json{{"account", "demo"}})["id"], 9);
  write_bytes(file("journal_live.json"), R"([{"id":"12"},{"id":4.9},{"id":null},{"id":""}])");
  EXPECT_EQ(store_->journal_entry(Json{{"account", "live"}})["id"], 13);
  // Ids of a damaged file past the exact-integer range are not taken as the newest id: the
  // next id would run past the end of int64_t.
  write_bytes(file("journal_live.json"), R"([{"id":5},{"id":9223372036854775807},{"id":9.2e18},{"id":"9223372036854775807"}])");
  EXPECT_EQ(store_->journal_entry(Json{{"account", "live"}})["id"], 6);
}

TEST_F(StorageTest, AccountJournalReadsLegacyRowsFirst) {
  write_bytes(file("journal.json"),
              R"([{"id":1,"account":"live","n":"old-live"},{"id":2,"n":"old-paper"},{"id":3,"account":"PAPER","n":"old-paper-2"}])");
  write_bytes(file("journal_live.json"), R"([{"id":1,"account":"live","n":"live"}])");
  write_bytes(file("journal_paper.json"), R"([{"id":1,"account":"paper","n":"paper"},5])");
  auto names = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
      out.push_back(r["n"].get<std::string>());
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(store_->account_journal("LIVE")), (V{"old-live", "live"}));
  EXPECT_EQ(names(store_->account_journal("demo")), (V{"old-paper", "old-paper-2", "paper"}));
  EXPECT_EQ(names(store_->account_journal("paper")), (V{"old-paper", "old-paper-2", "paper"}));
  const JournalView view = store_->account_journal_view("paper");
  EXPECT_EQ(names(view.rows), (V{"old-paper", "old-paper-2", "paper"}));
  ASSERT_EQ(view.problems.size(), 1u);  // the stray 5 is reported, not silently dropped
  EXPECT_NE(view.problems[0].find("journal_paper.json"), std::string::npos);
}

// An unreadable journal is never taken as empty: the append fails, the file stays as it
// was, the log names the file and why, and readers report it.
TEST_F(StorageTest, UnreadableJournalRefusesAppendAndKeepsItsBytes) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* reason_part;
  };
  const Case cases[] = {
      {"truncated", R"([{"id":1,"action":"OPEN"},{"id":2,"act)", "not valid JSON"},
      {"object", R"({"id":1,"action":"OPEN"})", "JSON object instead of a list"},
      {"bad utf-8", "[{\"id\":1,\"symbol\":\"\xff\xfe\"}]", "not valid JSON"},
      {"text", "garbage", "not valid JSON"},
  };
  int mirrored = 0;
  store_->set_activity_mirror([&](const LedgerRow&) { ++mirrored; });
  write_bytes(file("journal.json"), R"([{"id":9,"n":"legacy"}])");
  for (const auto& c : cases) {
    write_bytes(file("journal_paper.json"), c.bytes);
    LogCapture log;
    try {
      store_->journal_entry(Json{{"account", "paper"}, {"action", "OPEN"}});
      ADD_FAILURE() << c.label << ": append succeeded";
    } catch (const JournalUnreadable& e) {
      EXPECT_EQ(e.file(), "journal_paper.json");
      EXPECT_NE(e.reason().find(c.reason_part), std::string::npos) << c.label << ": " << e.reason();
    }
    EXPECT_EQ(read_bytes(file("journal_paper.json")), c.bytes) << c.label;
    EXPECT_NE(log.text().find(file("journal_paper.json").string()), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(c.reason_part), std::string::npos) << log.text();
    EXPECT_THROW(store_->account_journal("paper"), JournalUnreadable) << c.label;
    const JournalView view = store_->account_journal_view("paper");
    EXPECT_EQ(view.rows.size(), 1u) << c.label;  // the readable legacy row still shows
    ASSERT_EQ(view.problems.size(), 1u) << c.label;
    EXPECT_NE(view.problems[0].find("journal_paper.json"), std::string::npos);
  }
  fs::remove(file("journal_paper.json"));
  fs::create_directory(file("journal_paper.json"));
  EXPECT_THROW(store_->journal_entry(Json{{"action", "OPEN"}}), JournalUnreadable);
  EXPECT_EQ(mirrored, 0);
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(StorageTest, EmptyJournalFileStartsAtIdOne) {
  write_bytes(file("journal_live.json"), "");
  EXPECT_EQ(store_->journal_entry(Json{{"account", "live"}})["id"], 1);
}

// Appends reuse what they know of the file only while it is the file they wrote; a file
// replaced by anyone else is read again, and the bytes always equal a full rewrite.
TEST_F(StorageTest, AppendsStayExactAcrossOutsideChanges) {
  Json expected = Json::array();
  auto append = [&](const Json& fields) {
    expected.push_back(store_->journal_entry(fields));
    ASSERT_EQ(read_bytes(file("journal_paper.json")), dump_state_json(expected));
  };
  append(Json{{"action", "OPEN"}, {"name", "caf\xc3\xa9"}, {"price", 0.1}});
  append(Json{{"action", "CLOSE"}, {"price", std::nan("")}});
  append(Json{{"action", "OPEN"}});

  // Another writer replaces the journal with a pretty-printed file of other rows.
  write_bytes(file("journal_paper.json"), "[\n  {\"id\": 40, \"note\": \"outside\"}\n]\n");
  expected = Json::array({Json{{"id", 40}, {"note", "outside"}}});
  append(Json{{"action", "OPEN"}});
  EXPECT_EQ(expected.back()["id"], 41);

  // Same size, new content: still noticed.
  std::string bytes = read_bytes(file("journal_paper.json"));
  const auto at = bytes.find("outside");
  bytes.replace(at, 7, "OUTSIDE");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_bytes(file("journal_paper.json"), bytes);
  expected[0]["note"] = "OUTSIDE";
  append(Json{{"action", "OPEN"}});

  // save_json on a journal name from elsewhere in the process.
  store_->save_json("journal_paper.json", Json::array());
  expected = Json::array();
  append(Json{{"action", "OPEN"}});
  EXPECT_EQ(expected.back()["id"], 1);

  fs::remove(file("journal_paper.json"));
  expected = Json::array();
  append(Json{{"action", "OPEN"}});
  EXPECT_EQ(expected.back()["id"], 1);
}

TEST_F(StorageTest, SixteenThreadsAppendWithoutLosingRows) {
  constexpr int kThreads = 16;
  // Instrumented appends are slow; 160 still interleave heavily.
  const int kEach = kit::under_sanitizer() ? 10 : 40;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(store_->journal_entry(Json{{"action", "OPEN"}, {"thread", t}, {"i", i}})["id"].get<int64_t>());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::set<int64_t> all;
  for (const auto& mine : ids) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  const Json rows = store_->account_journal("paper");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kEach));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["id"], static_cast<int64_t>(i + 1));
  }
}

// ---------------------------------------------------------------- mirrors

TEST_F(StorageTest, FillRecordMirrorCarriesTheRowsEvidence) {
  std::vector<LedgerRow> mirrored;
  store_->set_activity_mirror([&](const LedgerRow& r) { mirrored.push_back(r); });
  Json fields = Json::object();
  fields["account"] = "paper";
  fields["action"] = "OPEN";
  fields["symbol"] = "SYM";
  fields["mint"] = "MintA";
  fields["trade_id"] = "paper:1";
  fields["price"] = 0.5;
  fields["quantity"] = 10;
  fields["fee_usd"] = 0.01;
  fields["pnl"] = 0;
  fields["manual"] = nullptr;
  fields["entry_features"] = {{"room_work_id", "review-7"}};
  fields["paper_pricing"] = {{"slip", 1}};
  store_->journal_entry(fields);
  // A live row without mint or trade id falls back to its symbol and signature.
  store_->journal_entry(Json{{"account", "live"}, {"action", "SELL"}, {"symbol", "Name"}, {"signature", "sig9"},
                             {"status", "submitted"}, {"manual", true}, {"pnl_usd", 2.5}, {"pnl", 9}});
  ASSERT_EQ(mirrored.size(), 2u);
  EXPECT_EQ(mirrored[0].role, "audit");
  EXPECT_EQ(mirrored[0].kind, "fill_record");
  EXPECT_EQ(mirrored[0].account, "paper");
  EXPECT_EQ(mirrored[0].mint, "MintA");
  EXPECT_EQ(mirrored[0].correlation, "paper:1");
  EXPECT_EQ(dump_state_json(mirrored[0].payload),
            R"({"journal_id":1,"action":"OPEN","confirmed":null,"simulated":true,"status":"recorded","manual":false,)"
            R"("review_correlation":"review-7","price":0.5,"quantity":10,"fee_usd":0.01,"pnl_usd":0,)"
            R"("trade_pnl_usd":null,"estimated_pnl":false,"pnl_verified":null,"pricing":{"slip":1},)"
            R"("evidence_timestamp":"2024-06-11T08:15:02.125000+00:00"})");
  EXPECT_EQ(mirrored[1].mint, "Name");
  EXPECT_EQ(mirrored[1].correlation, "sig9");
  EXPECT_EQ(mirrored[1].payload["simulated"], false);
  EXPECT_EQ(mirrored[1].payload["status"], "submitted");
  EXPECT_EQ(mirrored[1].payload["manual"], true);
  EXPECT_EQ(mirrored[1].payload["pnl_usd"], 2.5);
}

TEST_F(StorageTest, TradeProfitSumsTheTradesVerifiedCloses) {
  struct Case {
    const char* label;
    std::vector<Json> earlier;  // rows before the CLOSE, in the paper journal
    Json legacy;                // journal.json
    Json close;
    std::optional<double> trade_pnl;
  };
  const Json none = Json::array();
  const Case cases[] = {
      {"partial then close", {Json{{"action", "PARTIAL_CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 1.5}}}, none,
       Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl_usd", -0.5}}, 1.0},
      {"estimated partial", {Json{{"action", "PARTIAL_CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 1.5}, {"estimated_pnl", true}}},
       none, Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl_usd", -0.5}}, std::nullopt},
      {"unverified close", {}, none, Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl", 2}, {"pnl_verified", false}},
       std::nullopt},
      {"pnl when pnl_usd missing", {Json{{"action", "PARTIAL_CLOSE"}, {"trade_id", "t"}, {"pnl", 2}}}, none,
       Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl", 0.25}}, 2.25},
      {"flag is not a profit", {}, none, Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl_usd", true}}, std::nullopt},
      {"text is not a profit", {}, none, Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl_usd", "3"}}, std::nullopt},
      {"other trade ignored", {Json{{"action", "PARTIAL_CLOSE"}, {"trade_id", "u"}, {"pnl_usd", 7}, {"estimated_pnl", true}}},
       none, Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 1}}, 1.0},
      {"opens ignored", {Json{{"action", "OPEN"}, {"trade_id", "t"}, {"pnl_usd", 100}}}, none,
       Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 1}}, 1.0},
      {"legacy rows of the account count",
       {},
       Json::array({Json{{"action", "PARTIAL_CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 4}},
                    Json{{"account", "live"}, {"action", "PARTIAL_CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 50}}}),
       Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 1}}, 5.0},
      {"no trade id", {}, none, Json{{"action", "CLOSE"}, {"pnl_usd", 1}}, std::nullopt},
      {"partial close itself", {}, none, Json{{"action", "PARTIAL_CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 1}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(file("journal_paper.json"));
    write_bytes(file("journal.json"), dump_state_json(c.legacy));
    std::vector<Json> payloads;
    store_->set_activity_mirror([&](const LedgerRow& r) { payloads.push_back(r.payload); });
    for (const auto& row : c.earlier) {
      store_->journal_entry(row);
    }
    store_->journal_entry(c.close);
    const Json& got = payloads.back()["trade_pnl_usd"];
    if (c.trade_pnl) {
      EXPECT_EQ(got, Json(*c.trade_pnl)) << c.label;
    } else {
      EXPECT_TRUE(got.is_null()) << c.label << ": " << got.dump();
    }
  }
}

TEST_F(StorageTest, MirrorAndRecorderFailuresNeverLoseTheRow) {
  LogCapture log;
  int recorded = 0;
  store_->set_activity_mirror([](const LedgerRow&) { throw ValueError("Out of range float values"); });
  store_->set_journal_recorder([&](const Json&) {
    ++recorded;
    throw RuntimeError("recorder offline");
  });
  const Json row = store_->journal_entry(Json{{"action", "OPEN"}, {"price", std::nan("")}});
  EXPECT_EQ(row["id"], 1);
  EXPECT_EQ(recorded, 1);
  EXPECT_EQ(store_->account_journal("paper").size(), 1u);
  EXPECT_NE(log.text().find("Shared activity mirror failed; fill remains in account journal"), std::string::npos);
  EXPECT_NE(log.text().find("Trade recorder could not load; confirmed fill remains journaled"), std::string::npos);
}

TEST_F(StorageTest, FailedJournalSaveRaisesBeforeAnyMirror) {
  int calls = 0;
  store_->set_activity_mirror([&](const LedgerRow&) { ++calls; });
  store_->set_journal_recorder([&](const Json&) { ++calls; });
  store_->journal_entry(Json{{"action", "OPEN"}});
  const std::string before = read_bytes(file("journal_paper.json"));
  calls = 0;
  {
    FileSizeLimit limit(static_cast<rlim_t>(before.size() + 100));
    EXPECT_THROW(store_->journal_entry(Json{{"action", "OPEN"}, {"pad", std::string(4096, 'p')}}), TavrinError);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(read_bytes(file("journal_paper.json")), before);
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_EQ(store_->journal_entry(Json{{"action", "OPEN"}})["id"], 2);
}

// ---------------------------------------------------------------- live OPEN updates

TEST_F(StorageTest, UpdateLiveOpenMergesIntoTheBuysOpenRows) {
  write_bytes(file("journal_live.json"),
              R"([{"id":1,"timestamp":"t1","account":"live","action":"OPEN","signature":"S","price":1.0},)"
              R"({"id":2,"timestamp":"t2","account":"live","action":"CLOSE","signature":"S"},)"
              R"({"id":3,"timestamp":"t3","account":"live","action":"OPEN","signature":"T"}])");
  write_bytes(file("journal.json"),
              R"([{"id":5,"account":"live","action":"OPEN","signature":"S"},{"id":6,"account":"LIVE","action":"OPEN","signature":"S"}])");
  std::vector<Json> recorded;
  store_->set_journal_recorder([&](const Json& row) { recorded.push_back(row); });
  store_->update_live_open("S", Json{{"price", 1.25}, {"status", "confirmed"}, {"id", 99}, {"timestamp", "x"}});

  EXPECT_EQ(read_bytes(file("journal_live.json")),
            R"([{"id":1,"timestamp":"t1","account":"live","action":"OPEN","signature":"S","price":1.25,"status":"confirmed"},)"
            R"({"id":2,"timestamp":"t2","account":"live","action":"CLOSE","signature":"S"},)"
            R"({"id":3,"timestamp":"t3","account":"live","action":"OPEN","signature":"T"}])");
  EXPECT_EQ(read_bytes(file("journal.json")),
            R"([{"id":5,"account":"live","action":"OPEN","signature":"S","price":1.25,"status":"confirmed"},)"
            R"({"id":6,"account":"LIVE","action":"OPEN","signature":"S"}])");
  // Every row of the signature in each changed file goes to the recorder.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[1]["action"], "CLOSE");
  // The append after an update continues the ids.
  EXPECT_EQ(store_->journal_entry(Json{{"account", "live"}})["id"], 4);
}

TEST_F(StorageTest, UpdateLiveOpenWithUnknownSignatureChangesNothing) {
  write_bytes(file("journal_live.json"), R"([{"id":1, "account":"live","action":"OPEN","signature":"S"}])");
  const auto before = fs::last_write_time(file("journal_live.json"));
  int recorded = 0;
  store_->set_journal_recorder([&](const Json&) { ++recorded; });
  store_->update_live_open("nope", Json{{"price", 2}});
  EXPECT_EQ(read_bytes(file("journal_live.json")), R"([{"id":1, "account":"live","action":"OPEN","signature":"S"}])");
  EXPECT_EQ(fs::last_write_time(file("journal_live.json")), before);
  EXPECT_FALSE(fs::exists(file("journal.json")));
  EXPECT_EQ(recorded, 0);
}

TEST_F(StorageTest, UpdateLiveOpenReportsAnUnreadableJournal) {
  write_bytes(file("journal_live.json"), "[{broken");
  write_bytes(file("journal.json"), R"([{"account":"live","action":"OPEN","signature":"S"}])");
  EXPECT_THROW(store_->update_live_open("S", Json{{"price", 3}}), JournalUnreadable);
  EXPECT_EQ(read_bytes(file("journal_live.json")), "[{broken");
  EXPECT_EQ(read_bytes(file("journal.json")), R"([{"account":"live","action":"OPEN","signature":"S","price":3}])");
}

// Reading back a file this process wrote serves a remembered value; any change of the file
// from outside, of the same size included, is read again.
TEST_F(StorageTest, LoadSeesEveryChangeOfARememberedFile) {
  store_->save_json("settings.json", Json{{"mode", "paper"}});
  Json first = store_->load_json("settings.json", Json());
  EXPECT_EQ(first, (Json{{"mode", "paper"}}));
  first["mode"] = "changed by the caller";
  EXPECT_EQ(store_->load_json("settings.json", Json()), (Json{{"mode", "paper"}})) << "each load is the caller's own copy";

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_bytes(file("settings.json"), "{\"mode\":\"PAPER\"}");  // same size, other bytes
  EXPECT_EQ(store_->load_json("settings.json", Json()), (Json{{"mode", "PAPER"}}));
  write_bytes(file("settings.json"), "{\"mode\":\"live\", \"x\": 1}");
  EXPECT_EQ(store_->load_json("settings.json", Json()), (Json{{"mode", "live"}, {"x", 1}}));

  store_->save_json("settings.json", Json{{"mode", "saved"}});
  EXPECT_EQ(store_->load_json("settings.json", Json()), (Json{{"mode", "saved"}}));
  write_bytes(file("settings.json"), "not json");
  EXPECT_EQ(store_->load_json("settings.json", Json("fallback")), Json("fallback"));
  fs::remove(file("settings.json"));
  EXPECT_EQ(store_->load_json("settings.json", Json("fallback")), Json("fallback"));

  // A trimmed file is remembered as it was written, not as it was given.
  clock_.set_ms(10LL * 86400 * 1000);
  store_->save_json("rejections.json", Json::array({Json{{"ts", 1}}, Json{{"ts", clock_.now_ms()}}}));
  EXPECT_EQ(store_->load_json("rejections.json", Json()), parse_state_json(read_bytes(file("rejections.json"))));
}

TEST_F(StorageTest, LoadTextGivesTheStoredBytes) {
  EXPECT_FALSE(store_->load_text("paper_wallet.json").has_value());
  write_bytes(file("paper_wallet.json"), "{\"cash\": 1.50}\n");
  EXPECT_EQ(store_->load_text("paper_wallet.json"), std::optional<std::string>("{\"cash\": 1.50}\n"));
  store_->save_json_text("paper_wallet.json", "{}");
  EXPECT_EQ(store_->load_json("paper_wallet.json", Json()), Json::object());
}

// A journal saved whole is appended to without being read back, and its closes still count
// toward the trade's profit.
TEST_F(StorageTest, AppendAfterAWholeJournalSaveKeepsItsClosesAndForm) {
  std::vector<LedgerRow> mirrored;
  store_->set_activity_mirror([&](const LedgerRow& row) { mirrored.push_back(row); });
  Json rows = Json::array({Json{{"id", 7}, {"action", "PARTIAL_CLOSE"}, {"trade_id", "t1"}, {"pnl_usd", 1.5}},
                           Json{{"id", 3}, {"action", "OPEN"}, {"trade_id", "t1"}}});
  store_->save_json("journal_paper.json", rows);
  const Json row = store_->journal_entry(Json{{"action", "CLOSE"}, {"trade_id", "t1"}, {"pnl_usd", 2.0}});
  EXPECT_EQ(row["id"], 8);
  rows.push_back(row);
  EXPECT_EQ(read_bytes(file("journal_paper.json")), dump_state_json(rows));
  ASSERT_EQ(mirrored.size(), 1u);
  EXPECT_EQ(mirrored[0].payload["trade_pnl_usd"], 3.5);
}

// A list written from its rows' texts is byte for byte the list `save_json` writes, trim of
// the disposable names included, and reads back as those rows.
TEST_F(StorageTest, ListRowsAreWrittenAsTheWholeListWouldBe) {
  clock_.set_ms(10LL * 86400 * 1000);
  const int64_t now = clock_.now_ms();
  struct Case {
    const char* name;
    Json values;
  };
  const Case cases[] = {
      {"watch.json", Json::array()},
      {"watch.json", Json::array({Json{{"name", "caf\xc3\xa9"}, {"p", std::nan("")}}, Json(5), Json("x"),
                                  Json{{"nested", Json::array({1.0, Json::object()})}}})},
      // Eight days old, fresh, unstamped, stamped as text, and an element that is no row.
      {"rejections.json", Json::array({Json{{"ts", now - 8LL * 86400 * 1000}, {"n", 1}}, Json{{"ts", now}, {"n", 2}},
                                       Json{{"n", 3}}, Json{{"timestamp_ms", std::to_string(now)}, {"n", 4}},
                                       Json(7)})},
  };
  const fs::path other_dir = make_temp_dir();
  Storage other(other_dir, clock_);
  for (const Case& c : cases) {
    TextRows rows;
    for (const Json& value : c.values) {
      rows.push_back(make_text_row(value));
    }
    store_->save_rows(c.name, rows);
    other.save_json(c.name, c.values);
    const std::string written = read_bytes(file(c.name));
    EXPECT_EQ(written, read_bytes(other._path(c.name))) << c.name << " " << dump_state_json(c.values);
    const Json stored = parse_state_json(written);
    Json read_back = Json::array();
    for (const TextRowPtr& row : store_->load_rows(c.name)) {
      EXPECT_EQ(row->text, dump_state_json(row->value));
      read_back.push_back(row->value);
    }
    EXPECT_EQ(dump_state_json(read_back), written) << c.name;
    EXPECT_EQ(dump_state_json(store_->load_json(c.name, Json())), written) << c.name;
  }
  fs::remove_all(other_dir);
}

TEST_F(StorageTest, ListRowsSeeEveryChangeOfTheirFile) {
  auto values = [&](std::string_view name) {
    Json out = Json::array();
    for (const TextRowPtr& row : store_->load_rows(name)) {
      out.push_back(row->value);
    }
    return out;
  };
  EXPECT_EQ(values("list.json"), Json::array()) << "missing";
  store_->save_rows("list.json", {make_text_row(Json{{"n", 1}})});
  EXPECT_EQ(values("list.json"), Json::array({Json{{"n", 1}}}));

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_bytes(file("list.json"), "[{\"n\":2}]");  // same size, other bytes
  EXPECT_EQ(values("list.json"), Json::array({Json{{"n", 2}}}));
  EXPECT_EQ(read_bytes(file("list.json")), "[{\"n\":2}]") << "reading never rewrites";

  store_->save_json("list.json", Json::array({Json{{"n", 3}}, Json{{"n", 4}}}));
  EXPECT_EQ(values("list.json"), Json::array({Json{{"n", 3}}, Json{{"n", 4}}}));
  store_->save_json_text("list.json", "[{\"n\":5}]");
  EXPECT_EQ(values("list.json"), Json::array({Json{{"n", 5}}}));

  const std::pair<const char*, const char*> not_lists[] = {{"an object", "{\"n\":1}"}, {"not JSON", "[{\"n\":"}};
  for (const auto& [what, bytes] : not_lists) {
    write_bytes(file("list.json"), bytes);
    EXPECT_EQ(values("list.json"), Json::array()) << what;
  }
  fs::remove(file("list.json"));
  EXPECT_EQ(values("list.json"), Json::array());
}

// A reader's snapshot of the journal stays as it was read, whatever is appended after it, and
// every later read sees the file as it now is.
TEST_F(StorageTest, JournalRowSnapshotsStayAsTheyWereRead) {
  auto as_json = [](const std::shared_ptr<const JournalRows>& rows) {
    Json out = Json::array();
    for (const auto& row : *rows) {
      out.push_back(*row);
    }
    return out;
  };
  EXPECT_TRUE(store_->account_journal_rows("paper")->empty());
  store_->journal_entry(Json{{"action", "OPEN"}});
  store_->journal_entry(Json{{"action", "CLOSE"}});
  const auto before = store_->account_journal_rows("paper");
  const Json before_json = as_json(before);
  store_->journal_entry(Json{{"action", "OPEN"}, {"n", 3}});
  EXPECT_EQ(as_json(before), before_json);
  ASSERT_EQ(before->size(), 2u);
  const auto after = store_->account_journal_rows("paper");
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after->back())["n"], 3);
  EXPECT_EQ(as_json(after), store_->account_journal("paper"));
  EXPECT_EQ(as_json(after), parse_state_json(read_bytes(file("journal_paper.json"))));

  // Another writer's file, with an entry that is no row, and rows of the older combined journal.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_bytes(file("journal_paper.json"), "[{\"id\":9,\"action\":\"OPEN\"},5]");
  write_bytes(file("journal.json"),
              "[{\"id\":1,\"account\":\"live\"},{\"id\":2},{\"id\":3,\"account\":\"PAPER\"}]");
  const Json expected = parse_state_json("[{\"id\":2},{\"id\":3,\"account\":\"PAPER\"},{\"id\":9,\"action\":\"OPEN\"}]");
  EXPECT_EQ(as_json(store_->account_journal_rows("paper")), expected);
  EXPECT_EQ(store_->account_journal("paper"), expected);
  const JournalView view = store_->account_journal_view("paper");
  EXPECT_EQ(view.rows, expected);
  ASSERT_EQ(view.problems.size(), 1u);
  EXPECT_NE(view.problems[0].find("holds 1 entries that are not trade rows"), std::string::npos);
  const Json appended = store_->journal_entry(Json{{"action", "CLOSE"}});
  EXPECT_EQ(appended["id"], 10);
  EXPECT_EQ(*store_->account_journal_rows("paper")->back(), appended);
  EXPECT_EQ(as_json(store_->account_journal_rows("live")), parse_state_json("[{\"id\":1,\"account\":\"live\"}]"));

  write_bytes(file("journal_paper.json"), "[{\"id\":");
  EXPECT_THROW(store_->account_journal_rows("paper"), JournalUnreadable);
}

// Rows appended together land in one write, byte for byte as appended one by one, and each
// is mirrored as if it had been appended alone.
TEST_F(StorageTest, RowsAppendedTogetherAreAppendedOneByOne) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // the journal before, written by another writer
  };
  const Case cases[] = {
      {"journal written here", std::nullopt},
      {"journal of another writer", std::string("[\n {\"id\": 4, \"action\": \"OPEN\", \"trade_id\": \"t\"}\n]")},
      {"empty file", std::string("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    std::vector<LedgerRow> mirrored;
    store_->set_activity_mirror([&](const LedgerRow& row) { mirrored.push_back(row); });
    if (c.file) {
      write_bytes(file("journal_paper.json"), *c.file);
    } else {
      store_->journal_entry(Json{{"action", "OPEN"}, {"trade_id", "t"}});
    }
    const auto before = store_->account_journal_rows("paper");
    const Json earlier = store_->account_journal("paper");
    const int64_t last_id = earlier.empty() ? 0 : earlier.back()["id"].get<int64_t>();
    mirrored.clear();
    const std::vector<Json> rows = store_->journal_entries(
        {Json{{"action", "PARTIAL_CLOSE"}, {"trade_id", "t"}, {"pnl_usd", 1.5}},
         Json{{"action", "CLOSE"}, {"trade_id", "t"}, {"pnl_usd", -0.5}, {"account", "PAPER"}}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], last_id + 1);
    EXPECT_EQ(rows[1]["id"], last_id + 2);
    EXPECT_EQ(rows[1]["account"], "paper");
    Json expected = earlier;
    expected.push_back(rows[0]);
    expected.push_back(rows[1]);
    EXPECT_EQ(read_bytes(file("journal_paper.json")), dump_state_json(expected));
    EXPECT_EQ(store_->account_journal("paper"), expected);
    EXPECT_EQ(before->size(), earlier.size()) << "an earlier snapshot stays as it was";
    ASSERT_EQ(mirrored.size(), 2u);
    EXPECT_EQ(mirrored[0].payload["journal_id"], last_id + 1);
    EXPECT_EQ(mirrored[0].payload["trade_pnl_usd"], nullptr) << "a partial close carries no trade profit";
    EXPECT_EQ(mirrored[1].payload["trade_pnl_usd"], 1.0) << "the close sums the partial appended with it";
    EXPECT_EQ(store_->journal_entry(Json{{"action", "OPEN"}})["id"], last_id + 3);
  }
}

TEST_F(StorageTest, RowsOfTwoAccountsAreNotAppendedTogether) {
  store_->journal_entry(Json{{"action", "OPEN"}});
  const std::string bytes = read_bytes(file("journal_paper.json"));
  EXPECT_THROW(store_->journal_entries({Json{{"action", "OPEN"}}, Json{{"action", "OPEN"}, {"account", "live"}}}),
               ValueError);
  EXPECT_THROW(store_->journal_entries({Json{{"action", "OPEN"}}, Json("not fields")}), ValueError);
  EXPECT_EQ(read_bytes(file("journal_paper.json")), bytes);
  EXPECT_FALSE(fs::exists(file("journal_live.json")));
  EXPECT_TRUE(store_->journal_entries({}).empty());
  EXPECT_EQ(read_bytes(file("journal_paper.json")), bytes);
}

// The bytes of a file this process wrote, and those of a file replaced behind its back.
TEST_F(StorageTest, LoadTextFollowsEveryWrite) {
  store_->save_json("paper_wallet.json", Json{{"cash", 2.5}});
  EXPECT_EQ(store_->load_text("paper_wallet.json"), std::optional<std::string>("{\"cash\":2.5}"));
  store_->save_json_text("paper_wallet.json", "{\"cash\":3.0}");
  EXPECT_EQ(store_->load_text("paper_wallet.json"), std::optional<std::string>("{\"cash\":3.0}"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  write_bytes(file("paper_wallet.json"), "{\"cash\":4.0}");
  EXPECT_EQ(store_->load_text("paper_wallet.json"), std::optional<std::string>("{\"cash\":4.0}"));
  EXPECT_EQ(store_->load_json("paper_wallet.json", Json()), (Json{{"cash", 4.0}}));
  fs::remove(file("paper_wallet.json"));
  EXPECT_FALSE(store_->load_text("paper_wallet.json").has_value());
}

// ---------------------------------------------------------------- files written together

StateText text_file(std::string name, std::string text) {
  return StateText{std::move(name), std::make_shared<const std::string>(std::move(text)), nullptr};
}

// A file written with a journal append lands with it, is read back from memory like any
// saved text, and is renamed before the journal: a writer killed at any moment leaves the
// companion as it was or one step ahead of the journal, each file whole.
TEST_F(StorageTest, CompanionFileLandsWithTheJournalRows) {
  const std::vector<StateText> files = {text_file("paper_entry_times.json", "{\"m\":1}"),
                                        text_file("solana_paper_wallet.json", "{\"cash\":7.5,\"pending_journal\":[1]}")};
  const std::vector<Json> rows = store_->journal_entries({Json{{"action", "OPEN"}, {"trade_id", "t"}}}, files);
  ASSERT_EQ(rows.size(), 1u);
  for (const StateText& written : files) {
    SCOPED_TRACE(written.name);
    EXPECT_EQ(read_bytes(file(written.name)), *written.text);
    EXPECT_EQ(mode_of(file(written.name)), 0600u);
    EXPECT_EQ(store_->load_text(written.name), std::optional<std::string>(*written.text));
  }
  EXPECT_EQ(store_->load_json("solana_paper_wallet.json", Json())["cash"], 7.5);
  EXPECT_EQ(read_bytes(file("journal_paper.json")), dump_state_json(Json::array({rows[0]})));
  EXPECT_TRUE(temp_leftovers().empty());

  const StateText refused[] = {text_file("journal_live.json", "[]"),
                               StateText{"settings.json", nullptr, nullptr}};
  for (const StateText& companion : refused) {
    EXPECT_THROW(store_->journal_entries({Json{{"action", "OPEN"}}}, std::span(&companion, 1)), ValueError);
  }
  EXPECT_FALSE(fs::exists(file("journal_live.json")));
  EXPECT_FALSE(fs::exists(file("settings.json")));
  EXPECT_EQ(store_->account_journal("paper").size(), 1u);
}

std::shared_ptr<const TextPieces> pieces_of(std::vector<std::string> parts) {
  auto pieces = std::make_shared<TextPieces>();
  for (std::string& part : parts) {
    pieces->push_back(std::make_shared<const std::string>(std::move(part)));
  }
  return pieces;
}

std::string joined(const TextPieces& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    out += *piece;
  }
  return out;
}

// A file written as pieces holds exactly their concatenation, alone or beside a journal
// append, and reads back like any saved text; what `load_state_text` hands back puts the
// file back byte for byte.
TEST_F(StorageTest, FileWrittenAsPiecesHoldsTheirConcatenation) {
  std::vector<std::string> many = {"["};
  for (int i = 0; i < 1500; ++i) {
    many.push_back(i == 0 ? "0" : "," + std::to_string(i));
  }
  many.push_back("]");
  const struct Case {
    const char* label;
    std::shared_ptr<const TextPieces> pieces;
  } cases[] = {
      {"one piece", pieces_of({"{\"cash\":1.5}"})},
      {"empty pieces among them", pieces_of({"", "{\"a\":", "", "", "[1,2]}", ""})},
      {"more pieces than one gathered write takes", pieces_of(many)},
      {"a large piece between small ones", pieces_of({"{\"pad\":\"", std::string(3 << 20, 'q'), "\"}"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string text = joined(*c.pieces);
    for (const bool with_journal : {false, true}) {
      SCOPED_TRACE(with_journal ? "beside a journal append" : "alone");
      const StateText wallet{"solana_paper_wallet.json", nullptr, c.pieces};
      if (with_journal) {
        store_->journal_entries({Json{{"action", "OPEN"}}}, std::span(&wallet, 1));
      } else {
        store_->save_state_text(wallet);
      }
      EXPECT_EQ(read_bytes(file(wallet.name)), text);
      EXPECT_EQ(store_->load_text(wallet.name), std::optional<std::string>(text));
      EXPECT_EQ(store_->load_json(wallet.name, Json()), parse_state_json(text));

      const StateText kept = store_->load_state_text(wallet.name);
      store_->save_json_text(wallet.name, "{\"replaced\":true}");
      store_->save_state_text(kept);
      EXPECT_EQ(read_bytes(file(wallet.name)), text);
    }
  }
  EXPECT_TRUE(temp_leftovers().empty());

  // A file read from the disk comes back as its bytes; a missing one with no content, which
  // cannot be written.
  write_bytes(file("other.json"), "{\"x\":1}");
  const StateText read = store_->load_state_text("other.json");
  ASSERT_NE(read.text, nullptr);
  EXPECT_EQ(*read.text, "{\"x\":1}");
  const StateText missing = store_->load_state_text("missing.json");
  EXPECT_FALSE(missing.has_content());
  EXPECT_THROW(store_->save_state_text(missing), ValueError);
  EXPECT_FALSE(fs::exists(file("missing.json")));
}

#if defined(__linux__)
// The open files of this process that are replaced files of `dir` (unlinked, still open).
std::vector<std::string> replaced_but_open(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    const std::string shown = target.string();
    if (!error && shown.starts_with(dir.string()) && shown.ends_with(" (deleted)")) {
      out.push_back(shown);
    }
  }
  return out;
}

// The files that renames replace are closed after the write (their blocks freed), not kept
// open for the life of the storage; destroying the storage closes what is still waiting.
TEST_F(StorageTest, ReplacedFilesAreClosedAfterTheWrite) {
  const fs::path data = file("x").parent_path();
  for (int i = 0; i < 20; ++i) {
    store_->save_json_text("wallet.json", std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    store_->journal_entry(Json{{"action", "OPEN"}, {"n", i}});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!replaced_but_open(data).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(replaced_but_open(data), std::vector<std::string>());

  store_->save_json_text("wallet.json", "{}");
  store_.reset();
  EXPECT_EQ(replaced_but_open(data), std::vector<std::string>());
  store_ = std::make_unique<Storage>(dir_, clock_);
}
#endif

// When the write fails before the renames, neither file changes: the journal row is not
// there and the companion keeps its old bytes.
TEST_F(StorageTest, FailedWriteTogetherChangesNeitherFile) {
  struct Case {
    const char* label;
    std::string companion;  // the new companion text
    bool journal_unreadable;
  };
  const Case cases[] = {
      {"the journal cannot be written", "{\"cash\":1}", false},
      {"the companion cannot be written", std::string(8192, ' ') + "{}", false},
      {"the journal cannot be read", "{\"cash\":1}", true},
  };
  // Without spares the write makes new files; with them (left by earlier writes) it writes
  // over the replaced versions, and a failure midway must not reach the files in place.
  std::vector<std::pair<const Case*, bool>> runs;
  for (const bool with_spares : {false, true}) {
    for (const Case& c : cases) {
      runs.emplace_back(&c, with_spares);
    }
  }
  for (const auto& [run, with_spares] : runs) {
    const Case& c = *run;
    SCOPED_TRACE(std::string(c.label) + (with_spares ? ", over spares" : ", new files"));
    TearDown();
    SetUp();
    Json seed = Json::array();
    for (int i = 0; i < 40; ++i) {
      seed.push_back(Json{{"id", i + 1}, {"action", "OPEN"}, {"pad", std::string(200, 'p')}});
    }
    for (int round = 0; round < (with_spares ? 3 : 1); ++round) {
      store_->save_json_text("solana_paper_wallet.json", "{\"cash\":9}");
      store_->save_json("journal_paper.json", seed);
    }
    if (c.journal_unreadable) {
      write_bytes(file("journal_paper.json"), "[{\"id\":1,");
    }
    const std::string journal_before = read_bytes(file("journal_paper.json"));
    const StateText wallet = text_file("solana_paper_wallet.json", c.companion);
    try {
      // Room for the small companion, not for the journal of 40 padded rows.
      FileSizeLimit limit(4096);
      store_->journal_entries({Json{{"action", "OPEN"}}}, std::span(&wallet, 1));
      ADD_FAILURE() << "the write succeeded";
    } catch (const std::exception&) {
    }
    EXPECT_EQ(read_bytes(file("solana_paper_wallet.json")), "{\"cash\":9}");
    EXPECT_EQ(store_->load_text("solana_paper_wallet.json"), std::optional<std::string>("{\"cash\":9}"));
    EXPECT_EQ(read_bytes(file("journal_paper.json")), journal_before);
    EXPECT_TRUE(temp_leftovers().empty());
    if (!c.journal_unreadable) {
      // The next write, with room, lands whole.
      const StateText next = text_file("solana_paper_wallet.json", "{\"cash\":2}");
      store_->journal_entries({Json{{"action", "OPEN"}}}, std::span(&next, 1));
      EXPECT_EQ(read_bytes(file("solana_paper_wallet.json")), "{\"cash\":2}");
      EXPECT_EQ(parse_state_json(read_bytes(file("journal_paper.json"))).size(), 41u);
    }
  }
}

// ---------------------------------------------------------------- spares

#if defined(__linux__)
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The version a write replaces stays as the file's spare and is the next write's temporary
// file, rewritten in place: whatever the spare held before, growing or shrinking, the file
// holds exactly the new bytes, private, with nothing left behind.
TEST_F(StorageTest, ReplacedVersionIsRewrittenInPlaceByTheNextWrite) {
  const fs::path target = file("solana_paper_wallet.json");
  const fs::path spare = target.string() + ".spare";
  const std::size_t sizes[] = {5000, 70000, 300, 300, 9000, 10, 200000, 1};
  for (std::size_t step = 0; step < std::size(sizes); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::string text(sizes[step], static_cast<char>('a' + step));
    const ino_t spare_before = inode_of(spare);
    const ino_t target_before = inode_of(target);
    store_->save_json_text("solana_paper_wallet.json", text);
    EXPECT_EQ(read_bytes(target), text);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(temp_leftovers().empty());
    if (step > 0) {
      EXPECT_EQ(inode_of(spare), target_before) << "the replaced version is kept";
    }
    if (step > 1) {
      EXPECT_EQ(inode_of(target), spare_before) << "the spare was written over";
    }
  }
}

// An append written over the journal's spare writes only what follows the rows that spare
// already holds; the file is byte for byte the whole list, whether the journal began with a
// whole save or an append, with one or several rows at a time, and also when the spare was
// changed from outside (then it is written whole).
// A file written as pieces over its spare holds exactly the new pieces' concatenation
// through every way the content can move against what the spare held: a head of the same or
// another length, pieces added, one taken from the middle, an equal text in a new piece,
// content that shrinks; alone or beside a journal append, and after another writer.
TEST_F(StorageTest, PiecesWrittenOverTheirSpareHoldTheirConcatenation) {
  const auto piece = [](std::string text) { return std::make_shared<const std::string>(std::move(text)); };
  std::vector<std::shared_ptr<const std::string>> held;
  for (int i = 0; i < 6; ++i) {
    held.push_back(piece("{\"symbol\":\"mint" + std::to_string(i) + "\",\"pad\":\"" + std::string(5000, 'a' + i) + "\"}"));
  }
  held.push_back(piece(*held[2]));  // 6: the text of 2 in a piece of its own
  const auto comma = piece(",");
  const auto wallet = [&](const std::string& cash, std::vector<std::size_t> order, const std::string& tail = "]}") {
    auto pieces = std::make_shared<TextPieces>();
    pieces->push_back(piece("{\"cash\":" + cash + ",\"positions\":["));
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) {
        pieces->push_back(comma);
      }
      pieces->push_back(held[order[i]]);
    }
    pieces->push_back(piece(tail));
    return std::shared_ptr<const TextPieces>(std::move(pieces));
  };
  const std::string name = "solana_paper_wallet.json";
  const struct Step {
    const char* label;
    std::shared_ptr<const TextPieces> pieces;
    bool with_journal;
  } steps[] = {
      {"first", wallet("10.5", {0}), false},
      {"second", wallet("10.25", {0, 1}), false},
      {"same head length, two pieces added", wallet("10.75", {0, 1, 2}), true},
      {"same head length again", wallet("10.50", {0, 1, 2, 3}), true},
      {"longer head: every piece moves", wallet("9.125", {0, 1, 2, 3, 4}), false},
      {"a piece taken from the middle", wallet("9.250", {0, 2, 3, 4}), true},
      {"an equal text in a new piece", wallet("9.375", {0, 6, 3, 4}), false},
      {"content shrinks", wallet("9.500", {0}), false},
      {"the tail grows", wallet("9.625", {0, 5}, "],\"pending_journal\":[{\"fill_id\":\"f\"}]}"), true},
      {"held pieces back", wallet("9.750", {0, 5}), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    const StateText content{name, nullptr, step.pieces};
    if (step.with_journal) {
      store_->journal_entries({Json{{"action", "OPEN"}}}, std::span(&content, 1));
    } else {
      store_->save_state_text(content);
    }
    EXPECT_EQ(read_bytes(file(name)), joined(*step.pieces));
  }

  // Another writer between two writes: what this storage knew of the spare no longer holds.
  const std::string other_text = "{\"cash\":7.5,\"positions\":[" + std::string(10009, 'z') + "]}";
  {
    Storage other(dir_, clock_);
    other.save_json_text(name, other_text);
  }
  const auto after_other = wallet("9.875", {0, 5, 1});
  store_->save_state_text(StateText{name, nullptr, after_other});
  EXPECT_EQ(read_bytes(file(name)), joined(*after_other));
  const auto next = wallet("9.625", {0, 5, 1, 2});
  store_->save_state_text(StateText{name, nullptr, next});
  EXPECT_EQ(read_bytes(file(name)), joined(*next));

  // The spare changed in place behind the storage's back, with its time moved as any write
  // moves it: its content is not trusted, the next write holds its own bytes only.
  const fs::path spare = file(name).string() + ".spare";
  struct stat before {};
  ASSERT_EQ(::stat(spare.c_str(), &before), 0);
  std::string altered = read_bytes(spare);
  ASSERT_GT(altered.size(), 40u);
  altered.replace(30, 5, "XXXXX");
  {
    const int fd = ::open(spare.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, altered.data(), altered.size(), 0), static_cast<ssize_t>(altered.size()));
    ::close(fd);
  }
  const timespec moved[2] = {before.st_atim, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, spare.c_str(), moved, 0), 0);
  const auto last = wallet("9.750", {0, 5, 1, 2, 3});
  store_->save_state_text(StateText{name, nullptr, last});
  EXPECT_EQ(read_bytes(file(name)), joined(*last));
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(StorageTest, JournalAppendOverItsSpareHoldsTheWholeList) {
  struct Step {
    int rows;          // appended together
    std::size_t pad;   // bytes of padding per row
    bool spare_changed_outside = false;
  };
  const Step steps[] = {{1, 3000}, {1, 10}, {2, 5000}, {1, 1}, {3, 700}, {1, 9000, true}, {1, 20}, {1, 20}};
  for (const bool saved_whole_first : {false, true}) {
    SCOPED_TRACE(saved_whole_first ? "after a whole save" : "from the first append");
    TearDown();
    SetUp();
    Json expected = Json::array();
    if (saved_whole_first) {
      expected.push_back(Json{{"id", 1}, {"action", "OPEN"}, {"pad", std::string(4000, 's')}});
      store_->save_json("journal_paper.json", expected);
    }
    const fs::path spare = file("journal_paper.json.spare");
    int n = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE("row " + std::to_string(n));
      if (step.spare_changed_outside) {
        ASSERT_TRUE(fs::exists(spare));
        write_bytes(spare, std::string(fs::file_size(spare), '#'));
      }
      std::vector<Json> fields;
      for (int r = 0; r < step.rows; ++r) {
        fields.push_back(Json{{"action", "OPEN"}, {"n", n++}, {"pad", std::string(step.pad, 'p')}});
      }
      for (const Json& row : store_->journal_entries(fields)) {
        expected.push_back(row);
      }
      ASSERT_EQ(read_bytes(file("journal_paper.json")), dump_state_json(expected));
      EXPECT_TRUE(temp_leftovers().empty());
    }
    EXPECT_TRUE(fs::exists(spare));
  }
}

// A spare is written over only while it is one of our own private files and nothing else:
// never the file now in place, a file with another name, a link's target, a file others may
// read, nor one so old that the maintenance sweep might remove it while it is written.
TEST_F(StorageTest, SpareIsWrittenOverOnlyWhenItIsNothingElse) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& target, const fs::path& spare, const fs::path& other)> make;
    bool used;
  };
  const auto aged = [this](const fs::path& path, double hours) {
    const auto at = static_cast<std::time_t>(clock_.now_seconds() - hours * 3600.0);
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const auto private_copy = [&aged](const fs::path& spare, double hours) {
    write_bytes(spare, "old spare");
    ::chmod(spare.c_str(), 0600);
    aged(spare, hours);
  };
  const Case cases[] = {
      {"a private spare of our own", [&](const fs::path&, const fs::path& spare, const fs::path&) { private_copy(spare, 1); },
       true},
      {"a second name of the file now in place",
       [](const fs::path& target, const fs::path& spare, const fs::path&) { ASSERT_EQ(::link(target.c_str(), spare.c_str()), 0); },
       false},
      {"a file with another name",
       [](const fs::path&, const fs::path& spare, const fs::path& other) { ASSERT_EQ(::link(other.c_str(), spare.c_str()), 0); },
       false},
      {"a link to another file",
       [](const fs::path&, const fs::path& spare, const fs::path& other) { ASSERT_EQ(::symlink(other.c_str(), spare.c_str()), 0); },
       false},
      {"a file others may read",
       [&](const fs::path&, const fs::path& spare, const fs::path&) {
         private_copy(spare, 1);
         ::chmod(spare.c_str(), 0644);
       },
       false},
      {"older than half a day", [&](const fs::path&, const fs::path& spare, const fs::path&) { private_copy(spare, 13); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    const fs::path target = file("settings.json");
    const fs::path spare = target.string() + ".spare";
    const fs::path other = file("other.bin");
    store_->save_json_text("settings.json", "{\"v\":1}");
    fs::remove(spare);
    write_bytes(other, "someone else's bytes");
    ::chmod(other.c_str(), 0600);
    c.make(target, spare, other);
    const ino_t spare_inode = inode_of(spare);
    // Held open, so that its number cannot go to a new file when the write lets it go.
    const int pinned = ::open(spare.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(pinned, 0);
    // The version in place, as a reader that opened it before the write sees it.
    const int in_place = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in_place, 0);

    store_->save_json_text("settings.json", "{\"v\":2}");
    EXPECT_EQ(read_bytes(target), "{\"v\":2}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(inode_of(target) == spare_inode, c.used);
    char seen[16] = {};
    EXPECT_EQ(::pread(in_place, seen, sizeof seen, 0), 7);
    EXPECT_EQ(std::string(seen), "{\"v\":1}") << "the version in place was never written over";
    ::close(in_place);
    ::close(pinned);
    EXPECT_EQ(read_bytes(other), "someone else's bytes");
    EXPECT_TRUE(temp_leftovers().empty());
  }
}
#endif

TEST_F(StorageTest, KilledWriterOfTwoFilesKeepsTheirOrder) {
  if (kit::under_thread_sanitizer()) {
    GTEST_SKIP() << "covered by the plain and AddressSanitizer builds";
  }
  // Large companions so that kills land inside the write.
  auto companion = [](int gen) {
    return text_file("solana_paper_wallet.json",
                     dump_state_json(Json{{"gen", gen}, {"pad", std::string(256 * 1024, static_cast<char>('a' + gen % 26))}}));
  };
  std::mt19937 rng(11);
  int interrupted = 0;
  for (int round = 0; round < 400 && interrupted < 3; ++round) {
    // The writer numbers its rows on from what the journal holds when it starts.
    std::optional<size_t> start;
    kill_writer_midway(rng, [&start, &companion](Storage& writer, int n) {
      if (!start) {
        start = writer.account_journal("paper").size();
      }
      const size_t gen = *start + 1 + static_cast<size_t>(n);
      const StateText wallet = companion(static_cast<int>(gen));
      writer.journal_entries({Json{{"action", "OPEN"}, {"gen", gen}}}, std::span(&wallet, 1));
    });
    if (HasFatalFailure()) {
      return;
    }

    Json journal;
    ASSERT_NO_THROW(journal = parse_state_json(read_bytes(file("journal_paper.json")))) << "round " << round;
    Json wallet;
    ASSERT_NO_THROW(wallet = parse_state_json(read_bytes(file("solana_paper_wallet.json")))) << "round " << round;
    const auto rows = static_cast<int64_t>(journal.size());
    ASSERT_GE(rows, 2);
    EXPECT_EQ(journal.back()["gen"], rows) << "the rows are whole and in order";
    const int64_t gen = wallet["gen"].get<int64_t>();
    EXPECT_EQ(read_bytes(file("solana_paper_wallet.json")), *companion(static_cast<int>(gen)).text);
    EXPECT_TRUE(gen == rows || gen == rows + 1) << "companion " << gen << ", journal rows " << rows;
    auto leftovers = temp_leftovers();
    interrupted += leftovers.empty() ? 0 : 1;
    remove_state_write_leftovers(store_->DATA_DIR());
    EXPECT_TRUE(temp_leftovers().empty());
  }
  EXPECT_EQ(interrupted, 3);
}

}  // namespace
}  // namespace storage_test
}  // namespace tavrin
