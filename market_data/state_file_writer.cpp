/*
 * A dedicated thread loops: it takes the pending render, writes its text and marks the submissions
 * it covers as finished. `submit` swaps in a render and raises a counter; `flush` waits until the
 * finished counter reaches the value it read. A failed write also counts as finished, so `flush`
 * cannot hang on it.
 */
#include "market_data/state_file_writer.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "platform/errors.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {
constexpr int64_t LOG_INTERVAL_MS = 60000;
}

// `thread_` is declared last, so the mutex, conditions and counters exist before `run` starts
// using them.
StateFileWriter::StateFileWriter(Storage& storage, std::string name, const Clock& clock)
    : storage_(storage), name_(std::move(name)), clock_(clock), thread_([this] { run(); }) {}

StateFileWriter::~StateFileWriter() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void StateFileWriter::submit(Render render) {
  {
    std::lock_guard guard(mutex_);
    pending_ = std::move(render);
    ++submitted_;
  }
  wake_.notify_one();
}

void StateFileWriter::flush() {
  std::unique_lock guard(mutex_);
  const uint64_t target = submitted_;
  done_.wait(guard, [&] { return finished_ >= target; });
}

void StateFileWriter::run() {
  std::unique_lock guard(mutex_);
  while (true) {
    wake_.wait(guard, [&] { return stopping_ || pending_; });
    if (!pending_) {
      return;  // stopping with nothing left to write
    }
    Render render = std::move(pending_);
    pending_ = nullptr;
    // Read under the same lock hold that took the render: a submission arriving during the write
    // stays uncounted until its own turn.
    const uint64_t covers = submitted_;
    guard.unlock();
    write(render);
    guard.lock();
    finished_ = covers;
    done_.notify_all();
  }
}

void StateFileWriter::write(const Render& render) {
  try {
    const std::string text = render();
    storage_.save_json_text(name_, text);
    last_failed_ = false;
  } catch (const std::exception& error) {
    ++failures_;
    last_failed_ = true;
    const int64_t now = clock_.now_ms();
    // A clock set back also logs, otherwise warnings would stay silent until it caught up.
    if (!logged_once_ || now - last_logged_ms_ >= LOG_INTERVAL_MS || now < last_logged_ms_) {
      logged_once_ = true;
      last_logged_ms_ = now;
      spdlog::warn("Could not save {}: {}; the state stays in memory and the next save retries", name_,
                   describe(error));
    }
  }
}

}  // namespace tavrin
