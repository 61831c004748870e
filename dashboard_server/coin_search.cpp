#include "dashboard_server/coin_search.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/clock.h"

namespace tavrin {

namespace {
// How often the thread looks at the clock while a search is due later (the clock is injected,
// so it is read, not waited on).
constexpr auto kRecheck = std::chrono::milliseconds(50);
// Remembered searches are forgotten after `retry`; the memory is trimmed at this size.
constexpr std::size_t kTrimAt = 4096;
}  // namespace

CoinSearch::CoinSearch(const Clock& clock, std::function<void(const std::string&)> search, CoinSearchOptions options)
    : clock_(clock), search_(std::move(search)), options_(options) {}

CoinSearch::~CoinSearch() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool CoinSearch::request(const std::string& mint) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) {
      return false;
    }
    if (waiting_.count(mint) != 0) {
      return true;
    }
    const double now = clock_.monotonic();
    if (auto it = searched_.find(mint); it != searched_.end() && now - it->second < options_.retry) {
      return false;
    }
    if (queue_.size() >= options_.max_queued) {
      return false;
    }
    queue_.push_back(mint);
    waiting_.insert(mint);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "coin-search");
        run();
      });
    }
  }
  wake_.notify_all();
  return true;
}

int64_t CoinSearch::searches() const {
  std::lock_guard guard(lock_);
  return searches_;
}

void CoinSearch::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      return;
    }
    const double now = clock_.monotonic();
    if (now < next_allowed_) {
      wake_.wait_for(guard, kRecheck, [this] { return stopping_; });
      continue;
    }
    const std::string mint = queue_.front();
    queue_.pop_front();
    next_allowed_ = now + options_.interval;
    searched_[mint] = now;
    ++searches_;
    if (searched_.size() > kTrimAt) {
      std::erase_if(searched_, [&](const auto& entry) { return now - entry.second >= options_.retry; });
    }
    guard.unlock();
    try {
      search_(mint);
    } catch (...) {
      // An unreachable provider finds nothing; the caller asks again later.
    }
    guard.lock();
    waiting_.erase(mint);
  }
}

}  // namespace tavrin
