#include "market_data/wal_write_batching.h"

#include <sqlite3.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tavrin {
namespace {

constexpr const char* VFS_NAME = "tavrin-batched-wal";
constexpr int FRAME_HEADER_BYTES = 24;
// The most handed to the file at once: the default VFS takes at most 128 KiB per write
// (larger counts are cut to their low 17 bits), so larger transactions go in pieces.
constexpr std::size_t MAX_BATCH_BYTES = std::size_t{96} << 10;

// A write-ahead log as SQLite sees it; the default VFS's own file object follows it in the
// same allocation (SQLite allocates szOsFile bytes per file and never initialises them).
struct LogFile {
  sqlite3_file base{};             // first: SQLite's handle points here
  sqlite3_file* real = nullptr;    // the default VFS's file, right behind this object
  std::vector<unsigned char> pending;
  sqlite3_int64 pending_at = 0;    // file offset of pending[0]
  sqlite3_int64 append_at = -1;    // where the last write ended
  sqlite3_int64 commit_page_at = -1;  // where the page of the last commit frame header goes
};

constexpr std::size_t aligned(std::size_t bytes) { return (bytes + 15) & ~std::size_t{15}; }

LogFile& log_of(sqlite3_file* file) { return *reinterpret_cast<LogFile*>(file); }

sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Hands what is gathered to the file. Dropped on failure as well: SQLite treats the error as
// a failed write and rolls back, and nothing gathered after it may land on top of it later.
int flush(LogFile& log) {
  if (log.pending.empty()) {
    return SQLITE_OK;
  }
  const int rc =
      log.real->pMethods->xWrite(log.real, log.pending.data(), static_cast<int>(log.pending.size()), log.pending_at);
  log.pending.clear();
  return rc;
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile& log = log_of(file);
  const auto* bytes = static_cast<const unsigned char*>(data);
  const bool commit_page = offset == log.commit_page_at;
  if (amount == FRAME_HEADER_BYTES) {
    // Bytes 4-7 of a frame header hold the database size after the commit, non-zero only in
    // a transaction's commit frame; its page is the transaction's last write.
    const bool commit = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    log.commit_page_at = commit ? offset + FRAME_HEADER_BYTES : -1;
  } else if (commit_page) {
    log.commit_page_at = -1;
  }
  if (offset != log.append_at) {
    // Not where the last write ended: the log's own header after a restart, or a frame of
    // this transaction rewritten in place. Written through, after what is gathered.
    int rc = flush(log);
    if (rc == SQLITE_OK) {
      rc = log.real->pMethods->xWrite(log.real, data, amount, offset);
    }
    log.append_at = offset + amount;
    return rc;
  }
  if (!log.pending.empty() && log.pending.size() + static_cast<std::size_t>(amount) > MAX_BATCH_BYTES) {
    const int rc = flush(log);
    if (rc != SQLITE_OK) {
      log.append_at = -1;
      return rc;
    }
  }
  try {
    if (log.pending.empty()) {
      log.pending_at = offset;
    }
    log.pending.insert(log.pending.end(), bytes, bytes + amount);
  } catch (const std::bad_alloc&) {
    log.pending.clear();
    log.append_at = -1;
    return SQLITE_IOERR_NOMEM;
  }
  log.append_at = offset + amount;
  if (commit_page) {
    return flush(log);
  }
  return SQLITE_OK;
}

int log_close(sqlite3_file* file) {
  LogFile& log = log_of(file);
  const int flushed = flush(log);
  const int closed = log.real->pMethods->xClose(log.real);
  log.~LogFile();
  return flushed != SQLITE_OK ? flushed : closed;
}

// Everything that reads, sizes, syncs or truncates the log sees what was written before it.
int log_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  LogFile& log = log_of(file);
  const int rc = flush(log);
  return rc != SQLITE_OK ? rc : log.real->pMethods->xRead(log.real, data, amount, offset);
}

int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile& log = log_of(file);
  const int rc = flush(log);
  log.append_at = -1;
  return rc != SQLITE_OK ? rc : log.real->pMethods->xTruncate(log.real, size);
}

int log_sync(sqlite3_file* file, int flags) {
  LogFile& log = log_of(file);
  const int rc = flush(log);
  return rc != SQLITE_OK ? rc : log.real->pMethods->xSync(log.real, flags);
}

int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile& log = log_of(file);
  const int rc = flush(log);
  return rc != SQLITE_OK ? rc : log.real->pMethods->xFileSize(log.real, size);
}

int log_file_control(sqlite3_file* file, int op, void* arg) {
  LogFile& log = log_of(file);
  const int rc = flush(log);
  return rc != SQLITE_OK ? rc : log.real->pMethods->xFileControl(log.real, op, arg);
}

int log_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xLock(real, level);
}

int log_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xUnlock(real, level);
}

int log_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xCheckReservedLock(real, out);
}

int log_sector_size(sqlite3_file* file) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xSectorSize(real);
}

int log_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xDeviceCharacteristics(real);
}

// A log file has no shared memory and is never memory-mapped; these only pass the calls on.
int log_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

int log_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xShmLock(real, offset, count, flags);
}

void log_shm_barrier(sqlite3_file* file) {
  LogFile& log = log_of(file);
  flush(log);
  log.real->pMethods->xShmBarrier(log.real);
}

int log_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xShmUnmap(real, delete_flag);
}

int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  LogFile& log = log_of(file);
  const int rc = flush(log);
  return rc != SQLITE_OK ? rc : log.real->pMethods->xFetch(log.real, offset, amount, out);
}

int log_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = log_of(file).real;
  return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods LOG_METHODS = {
    3,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved_lock,
    log_file_control,
    log_sector_size,
    log_device_characteristics,
    log_shm_map,
    log_shm_lock,
    log_shm_barrier,
    log_shm_unmap,
    log_fetch,
    log_unfetch,
};

int batched_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = base_of(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    // Every other file is the default VFS's own, in the space SQLite gave us.
    return base->xOpen(base, name, file, flags, out_flags);
  }
  file->pMethods = nullptr;
  LogFile* log = nullptr;
  try {
    log = new (file) LogFile();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  log->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + aligned(sizeof(LogFile)));
  log->real->pMethods = nullptr;
  const int rc = base->xOpen(base, name, log->real, flags, out_flags);
  const bool usable = rc == SQLITE_OK && log->real->pMethods != nullptr && log->real->pMethods->iVersion >= 3;
  if (!usable) {
    if (log->real->pMethods != nullptr) {
      log->real->pMethods->xClose(log->real);
    }
    log->~LogFile();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  log->base.pMethods = &LOG_METHODS;
  return SQLITE_OK;
}

int batched_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
}
int batched_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return base_of(vfs)->xAccess(base_of(vfs), name, flags, out);
}
int batched_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return base_of(vfs)->xFullPathname(base_of(vfs), name, size, out);
}
void* batched_dl_open(sqlite3_vfs* vfs, const char* name) { return base_of(vfs)->xDlOpen(base_of(vfs), name); }
void batched_dl_error(sqlite3_vfs* vfs, int size, char* out) { base_of(vfs)->xDlError(base_of(vfs), size, out); }
void (*batched_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return base_of(vfs)->xDlSym(base_of(vfs), handle, symbol);
}
void batched_dl_close(sqlite3_vfs* vfs, void* handle) { base_of(vfs)->xDlClose(base_of(vfs), handle); }
int batched_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return base_of(vfs)->xRandomness(base_of(vfs), size, out);
}
int batched_sleep(sqlite3_vfs* vfs, int microseconds) { return base_of(vfs)->xSleep(base_of(vfs), microseconds); }
int batched_current_time(sqlite3_vfs* vfs, double* out) { return base_of(vfs)->xCurrentTime(base_of(vfs), out); }
int batched_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return base_of(vfs)->xGetLastError(base_of(vfs), size, out);
}
int batched_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* base = base_of(vfs);
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) {
    return base->xCurrentTimeInt64(base, out);
  }
  double days = 0.0;
  const int rc = base->xCurrentTime(base, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

const char* batched_wal_vfs_name() {
  static std::once_flag once;
  static sqlite3_vfs vfs{};
  static int registered = SQLITE_ERROR;
  std::call_once(once, [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) {
      return;
    }
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(aligned(sizeof(LogFile)) + static_cast<std::size_t>(base->szOsFile));
    vfs.mxPathname = base->mxPathname;
    vfs.zName = VFS_NAME;
    vfs.pAppData = base;
    vfs.xOpen = batched_open;
    vfs.xDelete = batched_delete;
    vfs.xAccess = batched_access;
    vfs.xFullPathname = batched_full_pathname;
    vfs.xDlOpen = batched_dl_open;
    vfs.xDlError = batched_dl_error;
    vfs.xDlSym = batched_dl_sym;
    vfs.xDlClose = batched_dl_close;
    vfs.xRandomness = batched_randomness;
    vfs.xSleep = batched_sleep;
    vfs.xCurrentTime = batched_current_time;
    vfs.xGetLastError = batched_last_error;
    vfs.xCurrentTimeInt64 = batched_current_time_int64;
    registered = sqlite3_vfs_register(&vfs, 0);
  });
  if (registered != SQLITE_OK) {
    throw RuntimeError("SQLite refused the batched write-ahead log VFS (code " + std::to_string(registered) + ")");
  }
  return VFS_NAME;
}

}  // namespace tavrin
