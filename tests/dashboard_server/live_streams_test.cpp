// The live streams as the assembled application serves them: the routes are there behind the
// session guard with their event-stream headers intact after the application's own hooks, a
// "trade" event through the event sink is a fill notice, and the chart routes refuse
// malformed mints.
#include "dashboard_server/live_streams.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dashboard_server/app.h"
#include "dashboard_server/event_sink.h"
#include "dashboard_server/frontend.h"
#include "kit/interface_folder.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"

namespace tavrin {
namespace live_streams_test {
namespace {

// Checks the live streams and the fill counter on a fully built application, called directly
// through its router. Requests made by the helper carry the session cookie, and one sent without
// it shows the guard at work. Events pushed into the application's sink are followed to the
// revision number of its live publication.
constexpr const char* TOKEN = "live-streams-session";

// The application sits in an optional because the session token has to be in the environment
// before it is built. As the last member it is also destroyed first, ahead of the folder and the
// runtime it was given.
struct AssembledStreams {
  kit::InterfaceFolder folder;
  kit::TestRuntime rt;
  std::optional<Application> app;

  AssembledStreams() {
    rt.env().set(std::string(DESKTOP_TOKEN_VARIABLE), TOKEN);
    app.emplace(rt.runtime(), AppOptions{folder.root(), nullptr});
    app->startup();
  }

  web::Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return kit::call(app->router(),
                     kit::with_cookie(kit::web_request(method, path, body), std::string(SESSION_COOKIE), TOKEN));
  }
};

TEST(LiveStreamsAssembled, StreamRoutesKeepTheirEventStreamHeaders) {
  AssembledStreams assembled;
  for (const std::string path : {"/api/live-updates", "/api/chart-stream/sol"}) {
    const web::Reply reply = assembled.call("GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_TRUE(static_cast<bool>(reply.stream)) << path;
    EXPECT_EQ(reply.content_type, "text/event-stream") << path;
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache, no-transform") << path;
    EXPECT_EQ(reply.header("X-Accel-Buffering"), "no") << path;
  }
  const web::Reply unguarded = kit::call(assembled.app->router(), kit::web_request("GET", "/api/live-updates"));
  EXPECT_EQ(unguarded.status, 403) << "the session guard stands before the stream";
  EXPECT_FALSE(static_cast<bool>(unguarded.stream));
  // An ordinary reply carries no-store instead, so the no-cache value of the streams is an
  // exception and not the general header.
  EXPECT_EQ(assembled.call("GET", "/api/state").header("Cache-Control"), "no-store, max-age=0");
}

TEST(LiveStreamsAssembled, TradeEventsThroughTheSinkAreFillNotices) {
  AssembledStreams assembled;
  LivePublication& publication = assembled.app->live_publication();
  // The revision is compared with its value after startup, so the test does not depend on a count
  // that starts at zero.
  const int64_t before = publication.fill_revision();
  assembled.app->events().add_live_event(Json{{"type", "decision"}, {"message", "not a fill"}});
  EXPECT_EQ(publication.fill_revision(), before);
  assembled.app->events().add_live_event(Json{{"type", "trade"}, {"message", "paper buy"}});
  EXPECT_EQ(publication.fill_revision(), before + 1);
}

TEST(LiveStreamsAssembled, ChartRoutesRefuseMalformedMints) {
  AssembledStreams assembled;
  // The stream route too must answer with a JSON 404 here, not with an event stream that then
  // stays empty.
  for (const std::string path : {"/api/coin/not-a-mint", "/api/chart-stream/not-a-mint"}) {
    const web::Reply reply = assembled.call("GET", path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(*reply.json_body(), (Json{{"error", "Coin not found"}})) << path;
  }
}

}  // namespace
}  // namespace live_streams_test
}  // namespace tavrin
