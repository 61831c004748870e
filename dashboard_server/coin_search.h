// The background search for mints the dashboard asks about that the market registry does not
// hold. A chart request never waits on a provider: it answers from the registry at once and
// leaves the mint here; one thread searches queued mints one at a time, at most one search per
// `interval` (the injected clock's monotonic seconds), and a mint searched in the last `retry`
// seconds, or beyond the `max_queued` waiting, is not queued. A thousand requests for unknown
// mints therefore cost at most a handful of provider calls.
//
// Thread-safe: `request` from any request thread; the search runs on the thread "coin-search",
// started on first use and joined by the destructor. The search function is called outside
// `lock_` and may take its own locks (the market's).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tavrin {

class Clock;

struct CoinSearchOptions {
  double interval = 1.0;     // seconds between two searches
  double retry = 60.0;       // a mint is searched again only after this
  std::size_t max_queued = 16;
};

class CoinSearch {
 public:
  // `search` looks one mint up (and registers what it finds); its failures are swallowed.
  CoinSearch(const Clock& clock, std::function<void(const std::string& mint)> search, CoinSearchOptions options = {});
  ~CoinSearch();
  CoinSearch(const CoinSearch&) = delete;
  CoinSearch& operator=(const CoinSearch&) = delete;

  // Queues `mint`; true when it is queued or being searched now, false when it was searched
  // recently or the queue is full.
  bool request(const std::string& mint);
  // Searches started so far.
  int64_t searches() const;

 private:
  void run();

  const Clock& clock_;
  const std::function<void(const std::string&)> search_;
  const CoinSearchOptions options_;

  // State below is guarded by lock_.
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::set<std::string> waiting_;           // the queued mints and the one being searched
  std::map<std::string, double> searched_;  // mint -> monotonic time its search started
  double next_allowed_ = 0.0;
  int64_t searches_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started by the first request
};

}  // namespace tavrin
