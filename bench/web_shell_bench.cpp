// The web shell's fixed cost per request and the event sink's cost per final rejection.
//
// Every request, static files included, passes the session guard and the after-hooks; the
// static file case shows that overhead on top of reading a small file. A final rejection
// costs its publisher one read and two whole-file writes of the rejection files while the
// publisher may hold the paper or entry lock, so its cost with a full history is the figure
// that matters there.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dashboard_server/event_sink.h"
#include "dashboard_server/frontend.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "trading_core/activity_record.h"
#include "trading_core/storage.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

// `mkdtemp` creates the folder and writes its unique name over the X's in place, which is why the
// pattern is a mutable string. The caller removes the folder.
fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Parent folders are made first because `ofstream` does not create them. The temporary stream
// closes at the end of its statement, so the text is on file when the function returns.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Both guard benchmarks send this same request. The session cookie equals the token set in the
// static file case and differs from the one set in the refused case, so the environment alone
// decides the outcome. The port in the Host header matches `local_port`.
tavrin::web::Request static_request() {
  tavrin::web::Request request;
  request.method = "GET";
  request.path = "/static/react/app.js";
  request.remote_addr = "127.0.0.1";
  request.local_port = 51874;
  request.headers.emplace("Host", "127.0.0.1:51874");
  request.cookies["tavrin_desktop_session"] = "bench-session-token-0123456789abcdef";
  return request;
}

// The folder, the environment and the app are set up once before the loop. The request is built
// inside it, so the timing includes filling its strings, header and cookie as well as the
// dispatch.
void BM_StaticFileThroughGuardAndHooks(benchmark::State& state) {
  const fs::path folder = temp_dir();
  write(folder / "templates/index.html", "<html><body></body></html>");
  write(folder / "templates/react.html", "<html><body></body></html>");
  write(folder / "static/react/app.js", std::string(2048, 'x'));
  write(folder / "static/react/app.css", "body{}");
  tavrin::EnvStore env;
  env.set("TAVRIN_DESKTOP_TOKEN", "bench-session-token-0123456789abcdef");
  const tavrin::SystemClock clock;
  tavrin::FrontendApp app(clock, env, folder, nullptr);
  for (auto _ : state) {
    tavrin::web::Request request = static_request();
    tavrin::web::Reply reply = app.router().dispatch(request);
    // Without this check a refusal would be timed as if the file had been served. `SkipWithError`
    // does not leave the loop by itself, hence the `break`, after which the folder is still
    // removed.
    if (reply.status != 200) {
      state.SkipWithError("static file refused");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_StaticFileThroughGuardAndHooks)->Unit(benchmark::kMicrosecond);

// Only the guard and the after-hooks: a refused request never reaches the file system.
void BM_RefusedRequestGuardAndHooks(benchmark::State& state) {
  const fs::path folder = temp_dir();
  write(folder / "templates/index.html", "<html><body></body></html>");
  write(folder / "templates/react.html", "<html><body></body></html>");
  write(folder / "static/react/app.js", "x");
  write(folder / "static/react/app.css", "body{}");
  tavrin::EnvStore env;
  // Differs from the cookie in `static_request`, which is what gets the request refused.
  env.set("TAVRIN_DESKTOP_TOKEN", "another-token-entirely-0123456789ab");
  const tavrin::SystemClock clock;
  tavrin::FrontendApp app(clock, env, folder, nullptr);
  for (auto _ : state) {
    tavrin::web::Request request = static_request();
    tavrin::web::Reply reply = app.router().dispatch(request);
    benchmark::DoNotOptimize(reply);
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_RefusedRequestGuardAndHooks)->Unit(benchmark::kMicrosecond);

// Seeds 1,000 stored rejections, then times one further final rejection per iteration through the
// sink. Building the event's JSON is part of the measured time.
void BM_FinalRejectionWithFullHistory(benchmark::State& state) {
  const fs::path root = temp_dir();
  const tavrin::SystemClock clock;
  tavrin::Storage storage(root, clock);
  tavrin::ActivityRecord ledger(root / "data" / "eight_bot_activity.sqlite3", clock);
  auto settings = std::make_shared<tavrin::SharedSettings>(
      Json{{"account", "paper"}, {"primary_strategy", "ema_cross"}, {"auto_clear_rejections", false}});
  auto holder = std::make_shared<tavrin::OwnEventList>();
  // The sink is declared after the clock, storage and ledger it is given, so it is destroyed
  // before them. The two lambdas hold shared pointers by value, which keeps the settings and the
  // event list alive as long as the sink can ask for them.
  tavrin::LiveEventSink sink(tavrin::EventSinkParts{
      clock, storage, [settings]() -> tavrin::SharedSettings& { return *settings; },
      [holder]() -> std::shared_ptr<tavrin::EventListHolder> { return holder; }, &ledger, nullptr});
  const int64_t now = clock.now_ms();
  Json rows = Json::array();
  for (int i = 0; i < 1000; ++i) {
    // Rows run oldest first, 1 ms apart, from 60,000 ms before `now` to 59,001 ms before it, each
    // with its own `event_id`. All of them are therefore older than the timed events.
    rows.push_back(Json{{"event_id", "seed-" + std::to_string(i)},
                        {"ts", now - 60'000 + i},
                        {"symbol", "So11111111111111111111111111111111111111112"},
                        {"reason", "Final decision: SKIP (weak volume, thin liquidity)"},
                        {"message", "Final decision: SKIP"},
                        {"bot", "FINAL DECISION"},
                        {"account", "paper"},
                        {"extra", {{"action", "SKIP"}, {"score", 0.41}, {"strategy", "ema_cross"}}}});
  }
  // Saved before the loop, so the first timed event already meets the full history.
  storage.save_json("rejections.json", rows);
  int64_t n = 0;
  for (auto _ : state) {
    // `n` grows with each iteration, so successive events carry timestamps 1 ms apart and no two
    // share one.
    Json event = {{"ts", now + n++},
                  {"type", "decision"},
                  {"message", "Final decision: SKIP"},
                  {"symbol", "So11111111111111111111111111111111111111112"},
                  {"bot", "FINAL DECISION"},
                  {"extra", {{"action", "SKIP"}, {"reason", "weak volume"}, {"strategy", "ema_cross"}}}};
    sink.add_live_event(event);
  }
  // Outside the timed loop, and before the folder is deleted, so that the flush still has its
  // directory.
  sink.flush_rejections();
  fs::remove_all(root);
}
BENCHMARK(BM_FinalRejectionWithFullHistory)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
