// The one nesting order of the backend's locks, outer first. A thread that holds a lock of a
// line may take a lock that comes later on the same line, never one that comes earlier; two
// locks on no common line are never held together. Component headers name their own lock
// and refer here instead of restating the order.
//
//   discovery-reset lock -> token refresh lock -> engine entry lock -> market lock
//     (LiveMarket::lock)
//   settings-edit lock -> token refresh lock -> market lock
//   engine entry lock -> paper lock (the agents' pause takes both, in this order)
//   paper lock -> paper account holder's lock -> market lock -> storage lock (Storage::LOCK)
//   paper lock or engine entry lock -> trade rotation's lock -> storage lock
//   paper locks -> entry pause lock -> storage lock; the entry blockers' lock -> storage lock
//   token feed lock -> market lock
//   the dashboard state's record facts lock (StateSnapshot) -> market lock; only ever tried,
//     never waited for
//   quote recording lock (QuoteRecorder::Session, LiveMarket::QuoteSession) -> market lock
//     -> price store's lock;
//     taken only by recorders that hold no lock of the market's line (the quote polling
//     pass, an enrichment pass), never under the market lock; the market service's record-price operation only tries
//     it without waiting (and then may hold the market lock already). A session takes the price store's lock before it lets go
//     of the market lock and writes with the market lock released, so quotes recorded
//     meanwhile under the market lock reach the store after its rows.
//   market lock -> the price store's, candle history's, candidate outcomes', Helius stream
//     client's or priority lists' lock (the priority lists may take the storage lock to
//     save their file); never the reverse
//   Helius stream client's lock (HeliusMarketData) -> nothing of ours: its acknowledgement and
//     trade paths call the market (desired tokens, candle role, trade hand-over, the token's
//     source fields) only with the client's lock released, and take it again afterwards;
//     its socket guard is a leaf, and the socket is closed outside it
//   exit brain lock -> calibration lock -> storage lock
//   the engine assembly's exit-pass lock (EngineAssembly) -> whatever one pass of the live
//     exit monitor takes (engine entry lock, market lock, exit brain lock, storage lock);
//     taken with no other lock held, by the exit pass and by the monitor's installation
//   the executor's quote-audit lock, the wallet monitor's, the whale tracker's or the
//     portfolio history's lock -> storage lock
//   storage lock -> activity ledger's and trade recorder's own locks
//   credential store lock (DesktopCredentials) -> the environment store's own lock; the
//     secret store's bus calls and the environment files' rewrites run under it
//   priority-signal ledger lock (DashboardReads) -> storage lock; it is taken with no other
//     lock held (the copies of positions and token records are made before it)
//   agent office lock (AgentControl) -> credential store lock (an approval's env write,
//     taken from inside the office's apply callback); the allowance's new limit is an atomic
//     store, no lock
//   the office's trade-event feed lock (OfficeTradeFeed) -> storage lock
//   advisory store lock (AdvisoryService) -> the advisory queue's or arrivals' own lock; taken with no
//     other lock held (the review calls it outside the entry lock); the store's SQLite work
//     runs under it, its event sink (the activity ledger) and the model request never do
//
// Leaves (taken under any of the above, never holding another lock while held): the shared
// settings record's lock (inside it, only the lock of its shared copy); the engine's stage trace, diagnostic log throttle, observer
// warnings, event delivery queue and scan status locks; the setup watch's hot-flag lock
//   (LiveSetupMarket); the agent office's screening queue lock; the web server's transport
//   locks (its head gate's, its worker pool's hand-over lock and its per-client connection
//   counts; the gate's lock is let go before a hand-over takes the pool's); the chart routes' coin search queue lock (the search itself
//   runs with it released); the connection status cache's lock
//   (ConnectionRoutes); the live previews' queue lock (PreviewService) and the round-trip
//   cache lock (RoundTripReader), both let go before any quote is asked for; the live exit
//   monitor's confirmation queue lock (LiveExitMonitor), released before a confirmation runs;
//   the discovery feeds' reply readings lock (DiscoveryFeeds), held only to copy them; the
//   activity ledger's newest-rows lock (ActivityRecord), never held across a read; the
//   dashboard state's kept token texts lock (StateSnapshot), taken after the listing is copied; the
//   file flushers' job lock (FileFlushes) and the storage's replaced-file queue lock, neither
//   held while a file is flushed or closed.
//
// Further rules that the order alone does not say:
//   * The observation leases have no lock of their own; they are used only under the market
//     lock.
//   * The Birdeye client's lock is held over a whole request (its spacing included); only
//     the storage lock is taken inside it.
//   * The stream allowance's lock is never taken under the market lock.
//   * Storage maintenance tries the market, price store, candle history and candidate
//     outcomes locks in this order without waiting, and retries later when one is busy.
//   * Event publication: paper operations publish engine events while holding the paper and
//     account holder's locks, engine paths while holding the entry lock; the event sink
//     takes the account holder's lock and the agents' pause takes the entry lock, then the
//     paper lock. Publishing takes only the leaf locks above, and events are delivered (to
//     the watchlist and the sink) on their own thread with none of our locks held, so none
//     of these ever wait on each other.
//   * Network calls never run under any of these locks; the deliberate exceptions (the
//     Birdeye spacing above, the automatic live buy's submission under the entry lock) say so
//     where they happen.
//   * The live executor's wallet refresh lock is held across a refresh's RPC reads, so
//     refreshes never overlap; only the executor's own snapshot and configuration guards
//     (leaves) are taken under it, and the cached wallet view never takes it.
//
// Header only: documentation, nothing to link.
#pragma once
