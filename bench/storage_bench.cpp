// Journal appends against the cost of writing and flushing the same bytes once.
//
// Each append rewrites the whole journal through a private temporary file and forces it to
// disk, so a plain write+flush of the file is the floor; the ratio shows what the append
// adds on top (reading, id numbering, serialising, renaming).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/state_json.h"
#include "trading_core/storage.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// A paper OPEN row of the usual size.
Json paper_open(int i) {
  Json row = Json::object();
  row["account"] = "paper";
  row["token_name"] = "Bench Token";
  row["token_ticker"] = "BENCH";
  row["entry_market_cap"] = 51234.5;
  row["action"] = "OPEN";
  row["symbol"] = "So11111111111111111111111111111111111111112";
  row["mint"] = "So11111111111111111111111111111111111111112";
  row["trade_id"] = "paper:7b1f0c3e-1d2a-4b8e-9f00-" + std::to_string(100000000000 + i);
  row["price"] = 0.0000123456 * (1 + i % 7);
  row["quantity"] = 812345.25;
  row["amount_usd"] = 10.0;
  row["fee_usd"] = 0.025;
  row["slippage_pct"] = 0.8;
  row["paper_pricing"] = {{"model", "round_trip"}, {"impact_pct", 0.4}, {"fee_pct", 0.25}};
  row["real_market"] = true;
  row["manual"] = false;
  row["strategy"] = "primary_trend_wave";
  row["raw_probability"] = 0.61;
  row["entry_features"] = {{"room_work_id", "review-" + std::to_string(i)}, {"score", 71.5}, {"buy_ratio", 0.66}};
  row["entry_reason"] = "Trend Wave setup confirmed on completed bars";
  row["quote_source"] = "jupiter";
  row["quote_pool"] = "pumpswap";
  row["quote_currency"] = "USD";
  row["quote_received_at"] = 1718093702125;
  row["quote_validation"] = "validated";
  return row;
}

double plain_write_ms(const fs::path& file, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_JournalEntry(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const fs::path dir = temp_dir();
  const tavrin::SystemClock clock;
  tavrin::Storage store(dir, clock);
  Json journal = Json::array();
  for (int i = 0; i < rows; ++i) {
    Json row = Json::object();
    row["id"] = i + 1;
    row["timestamp"] = "2024-06-11T08:15:02.125000+00:00";
    const Json fields = paper_open(i);
    for (const auto& [k, v] : fields.items()) {
      row[k] = v;
    }
    journal.push_back(std::move(row));
  }
  store.save_json("journal_paper.json", journal);
  journal = Json();
  store.journal_entry(paper_open(rows));  // first append of the process reads the file once

  double append_ms = 0.0;
  double plain_ms = 0.0;
  int n = rows + 1;
  const fs::path journal_file = store._path("journal_paper.json");
  const fs::path plain_file = dir / "plain.bin";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(store.journal_entry(paper_open(n++)));
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took / 1000.0);
    append_ms += took;
    state.PauseTiming();
    std::string bytes(static_cast<size_t>(fs::file_size(journal_file)), 'x');
    plain_ms += plain_write_ms(plain_file, bytes);
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["append_ms"] = append_ms / iters;
  state.counters["plain_write_ms"] = plain_ms / iters;
  state.counters["ratio"] = append_ms / plain_ms;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(journal_file)) / 1048576.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_JournalEntry)->Arg(1000)->Arg(10000)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalEntry)->Arg(100000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SaveJsonSmall(benchmark::State& state) {
  const fs::path dir = temp_dir();
  const tavrin::SystemClock clock;
  tavrin::Storage store(dir, clock);
  const Json value = paper_open(1);
  for (auto _ : state) {
    store.save_json("settings.json", value);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveJsonSmall)->Unit(benchmark::kMillisecond);

// The disk alone: the two ordered syncs every state file replace waits for (the new file's
// bytes before its rename, then the folder so the rename survives a power loss), with no
// storage code around them. An action's wall time cannot go below this floor; what it
// takes beyond it is our own work.
void BM_DiskSyncsAlone(benchmark::State& state) {
  const fs::path dir = temp_dir();
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  const fs::path temp = dir / "file.json.tmp";
  const fs::path target = dir / "file.json";
  double data_ms = 0.0;
  double folder_ms = 0.0;
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (size_t done = 0; fd >= 0 && done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    const auto start = std::chrono::steady_clock::now();
    const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
    const auto data_done = std::chrono::steady_clock::now();
    ::close(fd);
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool renamed = synced && ::rename(temp.c_str(), target.c_str()) == 0;
    const auto folder_start = std::chrono::steady_clock::now();
    const bool flushed = folder >= 0 && ::fsync(folder) == 0;
    const auto end = std::chrono::steady_clock::now();
    ::close(folder);
    if (!renamed || !flushed) {
      state.SkipWithError("the disk refused a write");
      break;
    }
    const double data = std::chrono::duration<double, std::milli>(data_done - start).count();
    const double flush = std::chrono::duration<double, std::milli>(end - folder_start).count();
    data_ms += data;
    folder_ms += flush;
    state.SetIterationTime((data + flush) / 1000.0);
  }
  const double iters = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["data_sync_ms"] = data_ms / iters;
  state.counters["folder_sync_ms"] = folder_ms / iters;
  fs::remove_all(dir);
}
// A small state file, a 1,000-row journal, a 10,000-row journal.
BENCHMARK(BM_DiskSyncsAlone)
    ->Arg(64)
    ->Arg(300 << 10)
    ->Arg(1600 << 10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same floor for an action that writes several files in one write, two ways: /0 as the
// storage did it before, new files each synced in turn; /1 as it does it now, each file's
// spare (the version before the one in place) written over, only the tail of the append-only
// last file (a journal's new rows) rewritten, the files synced side by side, and the names
// swapped. Both: each file written and its writeback started, then the syncs, the renames and
// one sync of the folder. Every file grows by a row each time, as in an entry. The time is
// the syncs and renames alone; `write_ms` is what writing the bytes costs on top (the
// kernel's copy and the file creation), which no storage code can avoid either.
struct OneWrite {
  const char* label;
  std::vector<std::size_t> sizes;
  bool journal_last;  // the last file is a journal, appended to
};
const OneWrite kWrites[] = {
    // An automatic paper entry at 200 held positions with a 1,000-row journal: the entry
    // times, the wallet, the journal (the sizes BM_AutomaticEntryWithThousandRowJournal ends at).
    {"entry at 200 positions", {12 << 10, 600 << 10, 1100 << 10}, true},
    // The same entry with nothing held yet.
    {"entry at 1 position", {1 << 10, 4 << 10, 210 << 10}, true},
    // A final rejection with 1,000 stored rows: the counts, then the rows.
    {"rejection at 1,000 rows", {64, 300 << 10}, false},
};

void write_bytes_at(int fd, const std::string& bytes, std::size_t from, std::size_t to, bool& failed) {
  for (std::size_t done = from; fd >= 0 && done < to;) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, to - done, static_cast<off_t>(done));
    if (n <= 0) {
      failed = true;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Spares written over, synced side by side, names swapped (the storage's way now).
void disk_syncs_over_spares(benchmark::State& state, const OneWrite& write, const fs::path& dir, double& write_ms) {
  static constexpr std::size_t kRow = 300;
  std::vector<std::size_t> sizes = write.sizes;
  const std::string bytes(*std::max_element(sizes.begin(), sizes.end()) + kRow * 2 * 4096, 'x');
  const auto name = [&](std::size_t i, const char* kind) { return (dir / ("file" + std::to_string(i) + kind)).string(); };
  bool failed = false;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    for (const char* kind : {".json", ".json.spare"}) {
      const int fd = ::open(name(i, kind).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      write_bytes_at(fd, bytes, 0, sizes[i], failed);
      failed = failed || fd < 0 || ::fdatasync(fd) != 0;
      ::close(fd);
    }
  }
  tavrin::FileFlushes flushes;
  std::vector<std::size_t> spare_sizes = sizes;  // the spare is one row behind the target
  for (auto _ : state) {
    if (failed) {
      break;
    }
    const auto write_start = std::chrono::steady_clock::now();
    std::vector<int> fds;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sizes[i] += kRow;
      const int fd = ::open(name(i, ".json.spare").c_str(), O_WRONLY | O_CLOEXEC);
      // The journal keeps what its spare already holds; the other files are written whole.
      const bool journal = write.journal_last && i + 1 == sizes.size();
      write_bytes_at(fd, bytes, journal ? spare_sizes[i] - 1 : 0, sizes[i], failed);
      failed = failed || fd < 0;
      if (fd >= 0 && sizes.size() > 1) {
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
      fds.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const int result : flushes.flush_all(fds)) {
      failed = failed || result != 0;
    }
    for (const int fd : fds) {
      ::close(fd);
    }
    for (std::size_t i = 0; i < sizes.size() && !failed; ++i) {
      failed = ::renameat2(AT_FDCWD, name(i, ".json.spare").c_str(), AT_FDCWD, name(i, ".json").c_str(),
                           RENAME_EXCHANGE) != 0;
      spare_sizes[i] = sizes[i] - kRow;
    }
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    failed = failed || folder < 0 || ::fsync(folder) != 0;
    const auto end = std::chrono::steady_clock::now();
    ::close(folder);
    if (failed) {
      break;
    }
    write_ms += std::chrono::duration<double, std::milli>(start - write_start).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (failed) {
    state.SkipWithError("the disk refused a write");
  }
}

void BM_DiskSyncsOfOneWrite(benchmark::State& state) {
  const OneWrite& write = kWrites[state.range(0)];
  state.SetLabel(std::string(write.label) + (state.range(1) == 0 ? ", new files in turn" : ", over spares side by side"));
  const fs::path dir = temp_dir();
  double write_ms = 0.0;
  if (state.range(1) == 1) {
    disk_syncs_over_spares(state, write, dir, write_ms);
    state.counters["write_ms"] = write_ms / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    fs::remove_all(dir);
    return;
  }
  std::vector<std::size_t> sizes = write.sizes;
  const std::string bytes(*std::max_element(write.sizes.begin(), write.sizes.end()) + 300 * 4096, 'x');
  for (auto _ : state) {
    for (std::size_t& size : sizes) {
      size += 300;
    }
    const auto write_start = std::chrono::steady_clock::now();
    std::vector<int> fds;
    bool failed = false;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const fs::path temp = dir / ("file" + std::to_string(i) + ".json.tmp");
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      failed = failed || fd < 0;
      write_bytes_at(fd, bytes, 0, sizes[i], failed);
      if (fd >= 0 && write.sizes.size() > 1) {
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
      fds.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const int fd : fds) {
      failed = failed || fd < 0 || ::fdatasync(fd) != 0;
      ::close(fd);
    }
    for (std::size_t i = 0; i < write.sizes.size() && !failed; ++i) {
      const fs::path name = dir / ("file" + std::to_string(i) + ".json");
      failed = ::rename((dir / ("file" + std::to_string(i) + ".json.tmp")).c_str(), name.c_str()) != 0;
    }
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    failed = failed || folder < 0 || ::fsync(folder) != 0;
    const auto end = std::chrono::steady_clock::now();
    ::close(folder);
    if (failed) {
      state.SkipWithError("the disk refused a write");
      break;
    }
    write_ms += std::chrono::duration<double, std::milli>(start - write_start).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["write_ms"] = write_ms / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  fs::remove_all(dir);
}
BENCHMARK(BM_DiskSyncsOfOneWrite)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
