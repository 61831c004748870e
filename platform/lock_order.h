// The one nesting order of the backend's locks, outer first. A thread that holds a lock of a
// line may take a lock that comes later on the same line, never one that comes earlier; two
// locks on no common line are never held together. Component headers name their own lock
// and refer here instead of restating the order.
//
//   token refresh lock -> engine entry lock -> market lock (LiveMarket::lock)
//   paper lock -> paper account holder's lock -> market lock -> storage lock (Storage::LOCK)
//   paper lock or engine entry lock -> trade rotation's lock -> storage lock
//   settings-edit lock -> token refresh lock -> market lock
//   token feed lock -> market lock
//   market lock -> the price store's, candle history's, candidate outcomes', Helius stream
//     client's or priority lists' lock (the priority lists may take the storage lock to
//     save their file); never the reverse
//   exit brain lock -> calibration lock -> storage lock
//   storage lock -> activity ledger's and trade recorder's own locks
//
// Further rules that the order alone does not say:
//   * The observation leases have no lock of their own; they are used only under the market
//     lock.
//   * The Birdeye client's lock is held over a whole request (its spacing included); only
//     the storage lock is taken inside it.
//   * The stream allowance's lock is never taken under the market lock.
//   * Storage maintenance tries the market, price store, candle history and candidate
//     outcomes locks in this order without waiting, and retries later when one is busy.
//   * Paper operations publish engine events while holding the paper and account holder's
//     locks, and the engine pause takes the entry lock and the paper lock together; events
//     are delivered on their own thread, so the two never wait on each other.
//   * Network calls never run under any of these locks; the one deliberate exception (the
//     Birdeye spacing above) says so where it happens.
//
// Header only: documentation, nothing to link.
#pragma once
