// The server's heap: jemalloc, with the settings below, and what the running heap says of itself.
//
// With 5,000 tokens the server's threads allocate and free short-lived JSON trees and texts (the
// scan's candle copies, the discovery replies, the state and the live frames) between long-lived
// records, millions of small blocks a minute. The C library's heap spent a fifth of the server's
// CPU in its own slow paths (splitting, merging and consolidating free chunks), and its arenas
// kept 50 to 140 MB free inside the heap, given back only when trimmed: fewer arenas queued every
// thread on one lock, trimming stalled the heap for up to a second and most of what it gave back
// was faulted in again within seconds. jemalloc's size classes need no merging, its per-thread
// caches take no lock on the common path, and its own background thread hands pages that stayed
// unused for a while back to the system, so resident memory follows what the server holds.
//
// The settings are the program's `malloc_conf` (dashboard_server/main/tavrin_server.cpp); a
// MALLOC_CONF variable in the environment still overrides them. Under the sanitizers the
// runtime's own heap replaces jemalloc (the server is then not linked with it).
//
// Thread-safety: every function may run on any thread.
#pragma once

#include <string>

namespace tavrin {

// Four arenas: the default (four per core) gives every busy thread an arena of its own, and each
// arena keeps what was freed into it until its decay runs out; the threads' own caches take no
// arena lock on the common path, so few arenas cost little. Those caches keep blocks of up to
// 4 KiB and at most 64 of each size: the server runs some forty threads, most of them waking a
// few times a second, and with the default bounds each kept up to a megabyte of cached blocks
// (a bound of 16 cost two points of a core in refills). Pages unused for five seconds go back to
// the system on jemalloc's background thread (not on the threads that serve requests). With one
// second, most of what it gave back (the state's and the feeds' texts, the discovery replies,
// the scan's copies, all wanted again within a poll or two) was faulted in again soon after:
// its purges (each one a flush of every thread's address translations) and those faults were
// nearly a fifth of the server's samples at 5,000 tokens, and the background thread used one and
// a half to four times the core share it uses with five. Against a market of 5,000 tokens these
// settings held the resident size at five minutes near 181 MiB (one second: 178 to 182 MiB, ten
// seconds: 191 MiB, jemalloc's defaults: 240 MiB).
inline constexpr const char* SERVER_HEAP_SETTINGS =
    "narenas:4,background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,tcache_nslots_small_max:64,"
    "tcache_max:4096";

// One line for the server's log: "jemalloc 5.3.0, 4 arenas, background purge on" when jemalloc
// serves the heap, else "the C library's or the sanitizer's heap".
std::string heap_summary();

// True when jemalloc serves the heap.
bool jemalloc_heap();

// Hands the free blocks the calling thread's cache keeps back to its arena; nothing when
// jemalloc does not serve the heap. A thread's cache is trimmed only as that thread allocates,
// so a worker that goes idle after building a large reply keeps what it freed for as long as
// it stays idle: the web server's forty-eight workers each served some of the dashboard's
// calls and together held megabytes that way.
void release_thread_cache();

// A jemalloc setting read back (`opt.narenas`, `opt.dirty_decay_ms` ...); -1 when jemalloc does
// not serve the heap or has no such setting.
long heap_setting(const char* name);

}  // namespace tavrin
