// Switching a SQLite file to the write-ahead log when several processes open it at once.
//
// The switch reads the file and then needs it exclusively. While another connection holds
// the write lock (another process creating or migrating the same file), SQLite refuses the
// switch as "database is locked" at once: it is a lock upgrade that could deadlock, so the
// connection's busy time-out is not applied. The helper retries the switch with short pauses
// until the time budget runs out, so concurrent first opens of one file all succeed.
//
// Thread-safe as far as the connection is: call it from the thread that owns `db`.
#pragma once

#include <chrono>

#include <SQLiteCpp/Database.h>

namespace tavrin {

// Puts `db`'s file in write-ahead-log mode. A busy or locked refusal is retried until
// `budget` has passed; then, and on any other SQLite error, the SQLite::Exception is raised.
void enable_write_ahead_log(SQLite::Database& db, std::chrono::milliseconds budget);

}  // namespace tavrin
