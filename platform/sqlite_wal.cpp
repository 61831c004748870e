#include "platform/sqlite_wal.h"

#include <algorithm>
#include <thread>

#include <sqlite3.h>

namespace tavrin {

void enable_write_ahead_log(SQLite::Database& db, std::chrono::milliseconds budget) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  // The wait is for another process's lock, so it runs on the monotonic clock of this
  // machine, not on the application's clock.
  const auto deadline = steady_clock::now() + budget;
  milliseconds pause{1};
  for (;;) {
    try {
      db.exec("PRAGMA journal_mode=WAL");
      return;
    } catch (const SQLite::Exception& e) {
      const int code = e.getErrorCode();
      if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || steady_clock::now() + pause >= deadline) {
        throw;
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds{50});
  }
}

}  // namespace tavrin
