/*
 * Checks the dashboard's web front by sending requests straight into the router of a FrontendApp
 * and comparing status, headers, body and log lines. Shell builds the app over a folder of
 * interface files, a clock moved by hand and an environment store, so a test can change a
 * template, the time or the desktop token between two requests. The cases follow a request through
 * the access guard, the handler, the error replies and the caching and timing headers. The last
 * test repeats a few of them over a real loopback socket, where the port is known only after
 * binding.
 */
#include "dashboard_server/frontend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "dashboard_server/web_server.h"
#include "kit/interface_folder.h"
#include "kit/web_calls.h"
#include "platform/clock.h"
#include "platform/env_store.h"

namespace tavrin {
namespace frontend_test {
namespace {

using kit::call;
using kit::web_request;
using kit::with_cookie;
using kit::with_header;
using ::testing::HasSubstr;
using ::testing::Not;

// The app sees later changes to env, clock and folder, so these are declared before it and outlive
// it.
struct Shell {
  kit::InterfaceFolder folder;
  ManualClock clock;
  EnvStore env;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> log;
  std::unique_ptr<FrontendApp> app;

  Shell() {
    // Level and text only, without time or logger name, so a log line can be compared as a whole.
    lines->set_pattern("%l %v");
    log = std::make_shared<spdlog::logger>("frontend-test", lines);
    app = std::make_unique<FrontendApp>(clock, env, folder.root(), log);
  }
  web::Reply get(const std::string& path) { return call(app->router(), web_request("GET", path)); }
  std::vector<std::string> logged() {
    std::vector<std::string> out = lines->last_formatted();
    // Each formatted line ends with the platform's line break, which is cut off here so that tests
    // can compare plain text.
    for (auto& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
      }
    }
    return out;
  }
};

TEST(FrontendFolder, MissingFilesStopAssemblyWithTheirTexts) {
  struct Case {
    std::vector<std::string> remove;
    std::string expected_tail;
  };
  // The page template and the static folder are checked first and share one message, so removing
  // "static" does not list the React files inside it. Missing React files are listed in a fixed
  // order, not in the order of removal: app.css and react.html removed in that order are reported
  // as react.html, app.css.
  const std::vector<Case> cases = {
      {{"templates/index.html"}, "Frontend folder must contain templates/index.html and static: "},
      {{"static"}, "Frontend folder must contain templates/index.html and static: "},
      {{"templates/react.html"}, ": templates/react.html"},
      {{"static/react/app.css", "templates/react.html"}, ": templates/react.html, static/react/app.css"},
      {{"static/react/app.js", "static/react/app.css"}, ": static/react/app.js, static/react/app.css"},
  };
  for (const auto& c : cases) {
    kit::InterfaceFolder folder;
    for (const auto& name : c.remove) {
      folder.remove(name);
    }
    try {
      check_interface_folder(folder.root());
      ADD_FAILURE() << "accepted without " << c.remove.front();
    } catch (const FrontendError& error) {
      const std::string text = error.what();
      EXPECT_THAT(text, HasSubstr(c.expected_tail));
      EXPECT_THAT(text, HasSubstr(folder.root().string()));
      // Tails that begin with a colon belong to the React message, where the list of files ends
      // the text, so the whole message can be compared. The other message puts the folder last.
      if (c.expected_tail.starts_with(":")) {
        EXPECT_EQ(text, "React frontend incomplete at " + folder.root().string() + c.expected_tail);
      }
    }
  }
  kit::InterfaceFolder complete;
  EXPECT_NO_THROW(check_interface_folder(complete.root()));
}

TEST(FrontendFolder, EnvironmentFolderWinsOverTheFallback) {
  kit::InterfaceFolder chosen;
  EnvStore env;
  EXPECT_EQ(interface_folder(env, chosen.root()), chosen.root());
  // A variable that is set but empty counts as not set, so the fallback folder still applies.
  env.set("VOSTREL_FRONTEND_DIR", "");
  EXPECT_EQ(interface_folder(env, chosen.root()), chosen.root());
  kit::InterfaceFolder other;
  env.set("VOSTREL_FRONTEND_DIR", other.root().string());
  EXPECT_EQ(interface_folder(env, chosen.root()), other.root());
}

TEST(FrontendBootId, IsUrlSafeBase64OfTwentyFourBytesAndNewPerApp) {
  Shell a;
  Shell b;
  // 24 bytes are 192 bits, and at 6 bits a character that makes exactly 32 characters with no
  // padding.
  ASSERT_EQ(a.app->boot_id().size(), 32u);
  EXPECT_EQ(a.app->boot_id().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a.app->boot_id(), b.app->boot_id());
  auto reply = a.get("/api/client-session");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json_body().value(), (Json{{"boot_id", a.app->boot_id()}}));
  EXPECT_EQ(reply.header("Cache-Control"), "no-store, max-age=0");
}

TEST(FrontendSessionToken, ComparisonRules) {
  struct Case {
    std::string candidate;
    std::string token;
    bool matches;
  };
  // Besides plain differences, two rules show here: a value with non-ASCII bytes does not match
  // even itself, and an empty token matches nothing.
  const std::vector<Case> cases = {
      {"abc123", "abc123", true},  {"abc124", "abc123", false}, {"abc12", "abc123", false},
      {"abc1234", "abc123", false}, {"", "abc123", false},      {"abc\xc3\xa9", "abc\xc3\xa9", false},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_token_matches(c.candidate, c.token), c.matches) << c.candidate << " vs " << c.token;
  }
}

TEST(FrontendGuard, SessionCookieLaunchHeaderHostAndOrigin) {
  struct Case {
    std::string name;
    std::string token;  // "" = no desktop token
    web::Request request;
    int status;
    std::string error;  // "" = no refusal body expected
  };
  const std::string T = "T0k3n";
  auto get = [](const std::string& path) { return web_request("GET", path); };
  auto post = [](const std::string& path) { return web_request("POST", path, "{}"); };
  const std::string foreign = "http://evil.example:51874";
  // With a token set, the probe takes only the launch header and the other paths only the cookie;
  // neither replaces the other. Host must be a loopback name with our own port, with or without a
  // token. Origin is checked on POST and not on GET: it may be absent or end in a slash, but a
  // different host or port is refused with the cross-site text.
  const std::vector<Case> cases = {
      {"static file without cookie", T, get("/static/react/app.js"), 403, std::string(SESSION_REFUSED)},
      {"static file with cookie", T, with_cookie(get("/static/react/app.js"), "tavrin_desktop_session", T), 200, ""},
      {"wrong cookie", T, with_cookie(get("/api/client-session"), "tavrin_desktop_session", "T0k3m"), 403,
       std::string(SESSION_REFUSED)},
      {"launch header on the probe", T, with_header(get("/desktop-ready"), "X-Tavrin-Launch", T), 200, ""},
      {"cookie only on the probe", T, with_cookie(get("/desktop-ready"), "tavrin_desktop_session", T), 403,
       std::string(SESSION_REFUSED)},
      {"launch header elsewhere", T, with_header(get("/api/client-session"), "X-Tavrin-Launch", T), 403,
       std::string(SESSION_REFUSED)},
      {"no token: page without cookie", "", get("/"), 200, ""},
      {"no token: probe without header", "", get("/desktop-ready"), 200, ""},
      {"foreign Host without token", "", with_header(get("/desktop-ready"), "Host", "evil.example:51874"), 403,
       std::string(SESSION_REFUSED)},
      {"foreign Host with token", T,
       with_header(with_header(get("/desktop-ready"), "X-Tavrin-Launch", T), "Host", "evil.example:51874"), 403,
       std::string(SESSION_REFUSED)},
      {"our address on another port", "", with_header(get("/"), "Host", "127.0.0.1:8080"), 403,
       std::string(SESSION_REFUSED)},
      {"localhost with our port", "", with_header(get("/desktop-ready"), "Host", "localhost:51874"), 200, ""},
      {"v6 loopback with our port", "", with_header(get("/desktop-ready"), "Host", "[::1]:51874"), 200, ""},
      {"no Host at all", "", [&] {
         auto r = get("/desktop-ready");
         // web_request supplies a Host, so it has to be taken out again to test a request without
         // one.
         r.headers.erase("Host");
         return r;
       }(),
       403, std::string(SESSION_REFUSED)},
      {"POST with cookie and foreign Origin", T,
       with_header(with_cookie(post("/api/client-error"), "tavrin_desktop_session", T), "Origin", foreign), 403,
       std::string(CROSS_SITE_REFUSED)},
      {"POST with foreign Origin, no token", "", with_header(post("/api/client-error"), "Origin", foreign), 403,
       std::string(CROSS_SITE_REFUSED)},
      {"POST with Origin of our own port elsewhere", "",
       with_header(post("/api/client-error"), "Origin", "http://127.0.0.1:9999"), 403,
       std::string(CROSS_SITE_REFUSED)},
      {"POST with our Origin and a slash", "",
       with_header(post("/api/client-error"), "Origin", "http://127.0.0.1:51874/"), 200, ""},
      {"POST without Origin", T, with_cookie(post("/api/client-error"), "tavrin_desktop_session", T), 200, ""},
      {"GET with foreign Origin", "", with_header(get("/api/client-session"), "Origin", foreign), 200, ""},
  };
  for (const auto& c : cases) {
    Shell shell;
    // Leaving the variable unset is what "no token" means in the table. It is set after the app
    // was built, which works because the guard looks it up per request.
    if (!c.token.empty()) {
      shell.env.set("TAVRIN_DESKTOP_TOKEN", c.token);
    }
    web::Reply reply = call(shell.app->router(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.error.empty()) {
      // value_or gives null for a body that is not JSON, so the case fails with its name instead
      // of throwing.
      EXPECT_EQ(reply.json_body().value_or(Json()), (Json{{"error", c.error}})) << c.name;
    }
  }
}

TEST(FrontendGuard, TokenIsReadAtEveryRequest) {
  Shell shell;
  EXPECT_EQ(shell.get("/api/client-session").status, 200);
  shell.env.set("TAVRIN_DESKTOP_TOKEN", "fresh");
  EXPECT_EQ(shell.get("/api/client-session").status, 403);
  shell.env.unset("TAVRIN_DESKTOP_TOKEN");
  EXPECT_EQ(shell.get("/api/client-session").status, 200);
}

TEST(FrontendProbe, AnswersAppAndProcessId) {
  Shell shell;
  shell.env.set("TAVRIN_DESKTOP_TOKEN", "T");
  auto reply = call(shell.app->router(), with_header(web_request("GET", "/desktop-ready"), "X-Tavrin-Launch", "T"));
  ASSERT_EQ(reply.status, 200);
  // No separate process is started, so the expected id is that of the test itself.
  EXPECT_EQ(reply.json_body().value(), (Json{{"app", "Tavrin"}, {"pid", static_cast<int64_t>(::getpid())}}));
  EXPECT_FALSE(reply.has_header("Cache-Control"));
}

TEST(FrontendCaching, HeadersPerPath) {
  struct Case {
    std::string path;
    std::string cache_control;  // "" = none
    bool pragma;
    bool timing;
  };
  // Pages and React files get the full set of no-cache headers. API paths get no-store and the
  // timing header, even when the path does not exist. /legacy-classic and the probe get none of
  // these.
  const std::vector<Case> cases = {
      {"/", std::string(NO_CACHE_FULL), true, false},
      {"/ecosystem", std::string(NO_CACHE_FULL), true, false},
      {"/classic", std::string(NO_CACHE_FULL), true, false},
      {"/static/react/app.js", std::string(NO_CACHE_FULL), true, false},
      {"/legacy-classic", "", false, false},
      {"/desktop-ready", "", false, false},
      {"/api/client-session", "no-store, max-age=0", false, true},
      {"/api/nope", "no-store, max-age=0", false, true},
  };
  for (const auto& c : cases) {
    Shell shell;
    auto reply = shell.get(c.path);
    EXPECT_EQ(reply.header("Cache-Control"), c.cache_control) << c.path;
    EXPECT_EQ(reply.has_header("Pragma"), c.pragma) << c.path;
    if (c.pragma) {
      EXPECT_EQ(reply.header("Pragma"), "no-cache");
      EXPECT_EQ(reply.header("Expires"), "0");
    }
    EXPECT_EQ(reply.has_header("X-Tavrin-Response-Ms"), c.timing) << c.path;
  }
}

TEST(FrontendTiming, ElapsedMillisecondsWithOneDecimalAndSlowWarning) {
  Shell shell;
  // The handler moves the clock itself, so the measured time is exactly 1234 ms and the test does
  // not depend on the speed of the machine.
  shell.app->router().get("/api/slow", [&](const web::Request&) {
    shell.clock.advance_ms(1234);
    return web::Reply::json(Json{{"ok", true}});
  });
  shell.app->router().get("/api/quick", [&](const web::Request&) {
    shell.clock.advance_ms(12);
    return web::Reply::json(Json{{"ok", true}});
  });
  EXPECT_EQ(shell.get("/api/quick").header("X-Tavrin-Response-Ms"), "12.0");
  // 12 ms must stay silent, so that the single line expected below can only come from the slow
  // request.
  EXPECT_TRUE(shell.logged().empty());
  EXPECT_EQ(shell.get("/api/slow").header("X-Tavrin-Response-Ms"), "1234.0");
  ASSERT_EQ(shell.logged().size(), 1u);
  EXPECT_EQ(shell.logged().back(), "warning Slow API response: GET /api/slow status=200 elapsed_ms=1234");
}

TEST(FrontendErrors, FixedRepliesInsideAndOutsideTheApi) {
  Shell shell;
  // The return type is written out because a lambda that only throws would otherwise be deduced to
  // return void, which does not fit a handler.
  shell.app->router().get("/api/boom", [](const web::Request&) -> web::Reply { throw std::runtime_error("x"); });
  shell.app->router().get("/boom", [](const web::Request&) -> web::Reply { throw std::runtime_error("x"); });
  shell.app->router().get("/api/keychain", [](const web::Request&) -> web::Reply {
    throw TavrinError(ErrorKind::Credential, "Keychain is locked");
  });
  const Json unavailable = {{"error", "This endpoint is unavailable. Restart the updated Tavrin backend."}};

  auto missing = shell.get("/api/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body().value(), unavailable);
  EXPECT_EQ(missing.header("Cache-Control"), "no-store, max-age=0");

  // The path exists for POST only, so the status is 405, yet the body is the same as for an
  // unknown path.
  auto wrong_method = call(shell.app->router(), web_request("GET", "/api/client-error"));
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.json_body().value(), unavailable);

  auto failed = shell.get("/api/boom");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json_body().value(),
            (Json{{"error", "Tavrin could not complete this request. Check server.log for details."}}));
  EXPECT_EQ(failed.header("Cache-Control"), "no-store, max-age=0");

  auto page_failed = shell.get("/boom");
  EXPECT_EQ(page_failed.status, 500);
  // Outside the API a failure must not answer with JSON, since a browser shows the reply as a
  // page.
  EXPECT_FALSE(page_failed.json_body().has_value());

  auto page_missing = shell.get("/nowhere");
  EXPECT_EQ(page_missing.status, 404);
  EXPECT_THAT(page_missing.content_type, HasSubstr("text/html"));

  // Unlike a plain exception, whose text stays out of the reply, a TavrinError of kind Credential
  // passes its own text on and answers 503.
  auto keychain = shell.get("/api/keychain");
  EXPECT_EQ(keychain.status, 503);
  EXPECT_EQ(keychain.json_body().value(), (Json{{"error", "Keychain is locked"}}));
}

TEST(FrontendPages, TemplatesRevisionAndHeliusInsert) {
  Shell shell;
  auto home = shell.get("/");
  ASSERT_EQ(home.status, 200);
  EXPECT_THAT(home.content_type, HasSubstr("text/html"));
  EXPECT_THAT(home.body, HasSubstr("content=\"engine-20261019\""));
  // The inserted tags must stand directly before the closing body tag, and only on the home page:
  // /ecosystem is checked to be without them.
  EXPECT_THAT(home.body, HasSubstr("<link rel=\"stylesheet\" href=\"/static/react/helius-data.css\">"
                                   "<script defer src=\"/static/react/helius-data.js\"></script></body>"));
  EXPECT_THAT(shell.get("/ecosystem").body, Not(HasSubstr("helius-data")));
  EXPECT_THAT(shell.get("/legacy-classic").body, HasSubstr("data-rev=\"engine-20261019\""));

  struct Case {
    std::string query;
    std::string revision;
  };
  // A reload value made of letters and digits takes the place of the built-in revision. One with a
  // hyphen, an empty one or a missing one falls back to it.
  for (const Case& c : std::vector<Case>{{"?client_reload=abc123", "abc123"},
                                         {"?client_reload=abc-123", "engine-20261019"},
                                         {"?client_reload=", "engine-20261019"},
                                         {"", "engine-20261019"}}) {
    EXPECT_THAT(shell.get("/classic" + c.query).body, HasSubstr("content=\"" + c.revision + "\"")) << c.query;
  }

  // Templates are read at every render.
  shell.folder.write("templates/react.html", "<html><body>updated</body></html>");
  // /classic was already rendered from this template above, so a stored copy would still show the
  // old text.
  EXPECT_THAT(shell.get("/classic").body, HasSubstr("updated"));
}

TEST(FrontendStatic, FilesFromTheStaticFolderOnly) {
  Shell shell;
  auto script = shell.get("/static/react/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log('app');");
  EXPECT_THAT(script.content_type, HasSubstr("javascript"));
  auto page = shell.get("/static/react/page.html");
  // A page read from the static folder is not marked as generated, although it is HTML like the
  // rendered ones.
  EXPECT_FALSE(page.generated);
  // Put beside the static folder, so the two paths with ".." name a file that really exists.
  // Without it, a 404 would prove nothing about them.
  shell.folder.write("secret.txt", "outside");
  // Folders, with or without a final slash, and a doubled slash are refused in the same way as a
  // missing file.
  for (const std::string path : {"/static/../secret.txt", "/static/react/../../secret.txt", "/static/",
                                 "/static/react", "/static/react//app.js", "/static/missing.js"}) {
    EXPECT_EQ(shell.get(path).status, 404) << path;
  }
}

TEST(FrontendClientError, LocalOnlyValidatedRedactedAndRateLimited) {
  Shell shell;
  auto post = [&](const std::string& body, const std::string& peer = "127.0.0.1") {
    auto request = web_request("POST", "/api/client-error", body);
    request.remote_addr = peer;
    return call(shell.app->router(), request);
  };
  // An unknown peer address is treated like a remote one.
  for (const std::string peer : {"10.0.0.2", ""}) {
    auto refused = post("{}", peer);
    EXPECT_EQ(refused.status, 403) << peer;
    EXPECT_EQ(refused.json_body().value(), (Json{{"error", "Local dashboard only"}}));
  }
  // The body must be a JSON object. An array or a string is valid JSON and is still refused, like
  // an empty or broken body.
  for (const std::string body : {"", "[1]", "nope", "\"text\""}) {
    auto bad = post(body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.json_body().value(), (Json{{"error", "Invalid display error"}}));
  }
  EXPECT_TRUE(shell.logged().empty());

  // The \n inside the raw string is a JSON escape, so the message holds a real line break, which
  // must become a space to keep the report on one log line. The key's value ends at the comma, and
  // the component follows after a bar.
  auto first = post(R"({"message":"Load failed api_key=abc123,next see https://x.example/a?b=1 now\nline",)"
                    R"("component":"Chart"})");
  EXPECT_EQ(first.json_body().value(), (Json{{"ok", true}}));
  ASSERT_EQ(shell.logged().size(), 1u);
  EXPECT_EQ(shell.logged().back(),
            "error Tavrin display error: Load failed api_key=[redacted],next see [URL omitted] now line | Chart");

  // Nine more reports make ten with the first one. The six refused requests above did not use up
  // any of the allowance, or the tenth would already be limited.
  for (int i = 2; i <= 10; ++i) {
    EXPECT_EQ(post(R"({"message":"m"})").json_body().value(), (Json{{"ok", true}})) << i;
  }
  EXPECT_EQ(shell.logged().size(), 10u);
  // The caller still gets ok with status details in the body, but the eleventh report within the
  // minute is not logged.
  EXPECT_EQ(post(R"({"message":"eleventh"})").json_body().value(), (Json{{"ok", true}, {"limited", true}}));
  EXPECT_EQ(shell.logged().size(), 10u);
  // The window slides: after a minute the reports are logged again.
  shell.clock.advance_ms(60'001);
  EXPECT_EQ(post(R"({"message":"later"})").json_body().value(), (Json{{"ok", true}}));
  EXPECT_EQ(shell.logged().size(), 11u);
}

TEST(FrontendClientError, RedactionCoversWholeValues) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The name and its separator stay as written and only the value is replaced. A bare value ends
  // at a space, comma or semicolon, while a quoted one is replaced with its quotes and inner
  // spaces. For Authorization the scheme word goes as well, since stopping at the first space
  // would leave the token behind.
  const std::vector<Case> cases = {
      {"API-KEY: abc;rest", "API-KEY: [redacted];rest"},
      {"private key=5xyz done", "private key=[redacted] done"},
      {"Authorization: Bearer abc.def", "Authorization: [redacted]"},
      {R"({"api_key": "x y", "ok": 1})", R"({"api_key": [redacted], "ok": 1})"},
      {R"({"secret":"y"})", R"({"secret":[redacted]})"},
      {"client_secret = s3cr3t, then", "client_secret = [redacted], then"},
      {"see http://a.b/c?api_key=1 and HTTPS://d.e", "see [URL omitted] and [URL omitted]"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_display_error(c.in), c.out) << c.in;
  }
}

TEST(FrontendClientError, LongFieldsAreCut) {
  Shell shell;
  const std::string message(2000, 'm');
  const std::string component(2000, 'c');
  call(shell.app->router(), web_request("POST", "/api/client-error",
                                        Json{{"message", message}, {"component", component}}.dump()));
  ASSERT_EQ(shell.logged().size(), 1u);
  // Two limits apply: the message is cut to 1600 characters, and the joined text to 3000. With 3
  // for the separator, 3000 - 1600 - 3 leaves 1397 for the component.
  const std::string expected = std::string(1600, 'm') + " | " + std::string(1397, 'c');
  EXPECT_EQ(shell.logged().back(), "error Tavrin display error: " + expected);
}

TEST(FrontendSocket, LoopbackServerCarriesRouterReplies) {
  Shell shell;
  shell.env.set("TAVRIN_DESKTOP_TOKEN", "T");
  // Port 0 lets the system pick a free port, so bind() has to come before port() is read for the
  // client.
  WebServer server(shell.app->router(), "127.0.0.1", 0, 4);
  ASSERT_TRUE(server.bind());
  // The guard compares Host with the port actually bound.
  server.start();
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(2);

  auto probe = client.Get("/desktop-ready", {{"X-Tavrin-Launch", "T"}});
  // A result without a response converts to false, and reading through it would be invalid, so
  // this check stops the test first.
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->status, 200);
  EXPECT_EQ(Json::parse(probe->body)["app"], "Tavrin");

  auto cookie_only = client.Get("/desktop-ready", {{"Cookie", "tavrin_desktop_session=T"}});
  ASSERT_TRUE(cookie_only);
  EXPECT_EQ(cookie_only->status, 403);

  // The library's error page must not replace the JSON body of a 404.
  auto missing = client.Get("/api/nope", {{"Cookie", "other=1; tavrin_desktop_session=T"}});
  // The session cookie stands second in the header here, so the guard has to find it among others.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body)["error"], "This endpoint is unavailable. Restart the updated Tavrin backend.");
  EXPECT_EQ(missing->get_header_value("Cache-Control"), "no-store, max-age=0");
  EXPECT_TRUE(missing->has_header("X-Tavrin-Response-Ms"));

  // An explicit Host replaces the one the client would send. The launch header is right, so the
  // refusal comes from Host alone.
  auto rebound = client.Get("/desktop-ready", {{"X-Tavrin-Launch", "T"}, {"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  server.stop();
}

}  // namespace
}  // namespace frontend_test
}  // namespace tavrin
