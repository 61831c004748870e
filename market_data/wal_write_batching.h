// A SQLite VFS that is the default one except for how a write-ahead log is written: SQLite
// writes each frame of a transaction as two writes (its 24-byte header, then the page), and
// on this machine every system call costs more than the copy of a page. The frames a
// transaction appends at the end of the log are gathered in memory and handed to the file in
// one write, as the write of the commit frame's page; that write's error is the commit's
// error, exactly as when SQLite wrote the frames one by one.
//
// What reaches the file, and when a commit becomes visible to other connections, is what
// SQLite itself would have written before it returns from the commit: the commit frame is
// in the file before SQLite publishes the new log end in the shared wal-index (which it does
// only after its last write), so a killed process loses no committed transaction and no
// reader can see a frame that is not in the file. Frames of a transaction still in progress
// (a cache spill) are written at the latest before SQLite next reads, syncs, sizes,
// truncates or closes the log, or writes elsewhere in it. Syncs are passed through unchanged:
// the connection's synchronous setting keeps its meaning.
//
// Only files SQLite opens as write-ahead logs are wrapped; the database file, its shared
// memory and every other file go straight to the default VFS, so connections through this VFS
// and through the default one share the same locks.
//
// Thread-safe: registered once; each log file's buffer belongs to its connection, which
// SQLite never uses from two threads at once.
#pragma once

namespace tavrin {

// The name to open a database with (sqlite3_open_v2's zVfs); registered, not as the default,
// on first use. Raises RuntimeError when SQLite refuses the registration.
const char* batched_wal_vfs_name();

}  // namespace tavrin
