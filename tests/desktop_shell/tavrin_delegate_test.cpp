#include "desktop_shell/tavrin_delegate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "desktop_shell/desktop_token.h"
#include "desktop_shell/launch_contract.h"
#include "desktop_shell/status_page.h"
#include "desktop_shell/shell_fakes.h"

namespace tavrin_delegate_test {
namespace {

using namespace tavrin::shell;
using namespace tavrin::shell::fakes;

constexpr int PORT = 51874;
const fs::path DATA = "/home/trader/.local/share/Tavrin Vessa";
const std::string LOG_NOTE = "Check ~/.local/share/Tavrin Vessa/server.log";

struct Shell {
  FakeSystem system;
  FakeTimers timers;
  FakeProbe probe;
  FakeWeb web;
  FakeSheets sheets;
  FakeBrowser browser;
  FakeApp app;
  VirtualClock clock;
  std::unique_ptr<TavrinDelegate> delegate;

  TavrinDelegate& make() {
    delegate = std::make_unique<TavrinDelegate>(
        ShellPorts{system, timers, probe, web, sheets, browser, app, clock}, PORT);
    return *delegate;
  }
  const std::string& last_page() const { return web.pages.back(); }
  // Starts and answers readiness with 200, then stores the cookie.
  void start_ready() {
    make().start_server();
    timers.fire();
    probe.answer(200);
    web.cookie_stored();
  }
};

std::string value_of(const Environment& env, const std::string& name) {
  for (const auto& [key, value] : env) {
    if (key == name) return value;
  }
  return "<absent>";
}

bool is_upper_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F'))) {
      return false;
    }
  }
  return text[14] == '4';
}

TEST(DesktopToken, IsTwoUpperCaseVersionFourUuidsAndNewPerDelegate) {
  Shell a, b;
  const std::string token = a.make().desktop_token();
  ASSERT_EQ(token.size(), 72u);
  EXPECT_TRUE(is_upper_uuid(token.substr(0, 36))) << token;
  EXPECT_TRUE(is_upper_uuid(token.substr(36))) << token;
  EXPECT_NE(token.substr(0, 36), token.substr(36));
  EXPECT_NE(token, b.make().desktop_token());
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(uuid_text(bytes), "A0A1A2A3-A4A5-46A7-A8A9-AAABACADAEAF");
}

TEST(ChildEnvironment, SetsTheLaunchVariablesLastAndDropsTheLiveTradingSwitches) {
  const Environment inherited = {{"PATH", "/usr/bin"},        {"LIVE_TRADING_ENABLED", "true"},
                                 {"PORT", "9"},               {"VOSTREL_PAPER_ONLY", "0"},
                                 {"TAVRIN_DATA_DIR", "/elsewhere"}, {"LANG", "C.UTF-8"}};
  const Environment env = child_environment(inherited, "/r/frontend", DATA, "TOKEN", 777, PORT);
  const Environment expected = {{"PATH", "/usr/bin"},
                                {"LANG", "C.UTF-8"},
                                {"VOSTREL_FRONTEND_DIR", "/r/frontend"},
                                {"TAVRIN_DATA_DIR", DATA.string()},
                                {"TAVRIN_DESKTOP_TOKEN", "TOKEN"},
                                {"TAV_DESKTOP_TOKEN", "TOKEN"},
                                {"TAVRIN_PARENT_PID", "777"},
                                {"HOST", "127.0.0.1"},
                                {"PORT", "51874"}};
  EXPECT_EQ(env, expected);
}

TEST(DataFolder, FollowsTheBackendsDefaultAndIgnoresTavrinDataDir) {
  struct Case {
    Environment env;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{}, "/home/t/.local/share/Tavrin Vessa"},
      {{{"TAVRIN_DATA_DIR", "/x"}}, "/home/t/.local/share/Tavrin Vessa"},
      {{{"XDG_DATA_HOME", "/data/xdg/"}}, "/data/xdg/Tavrin Vessa"},
      {{{"XDG_DATA_HOME", "relative"}}, "/home/t/.local/share/Tavrin Vessa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data_folder_for(c.env, "/home/t"), c.expected);
  }
  EXPECT_EQ(display_path("/home/t/.local/share/Tavrin Vessa/server.log", "/home/t"),
            "~/.local/share/Tavrin Vessa/server.log");
  EXPECT_EQ(display_path("/home/tx/server.log", "/home/t"), "/home/tx/server.log");
}

TEST(StatusPage, EscapesEveryInsertedTextAndKeepsTheNoteAsItsOwnParagraph) {
  const std::string page = status_page_html("<b>T</b>", "file \"a&b\" <script>x()</script>", "Check ~/'x'");
  EXPECT_EQ(page,
            "<html><body style=\"background:#020d0b;color:#9fffe3;font-family:Menlo,monospace;display:flex;"
            "align-items:center;justify-content:center;height:95vh;text-align:center\"><div><h1>&lt;b&gt;T&lt;/b&gt;"
            "</h1><p>file &quot;a&amp;b&quot; &lt;script&gt;x()&lt;/script&gt;<p>Check ~/&#39;x&#39;</p></p></div>"
            "</body></html>");
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// One failure of the start per row: its page, and that nothing launched and no timer runs.
TEST(StartServer, EachFailureShowsItsPageAndLaunchesNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeSystem&)> arrange;
    std::string title;
    std::string message;
    bool log_note;
  };
  const fs::path res = "/app/Tavrin-resources";
  const std::vector<Case> cases = {
      {"no resources", [](FakeSystem& s) { s.resources.reset(); }, "Launch error", "App resources not found.", false},
      {"no socket", [](FakeSystem& s) { s.probe = PortProbe::no_socket; }, "Unable to start",
       "Unable to prepare the local server.", true},
      {"port busy", [](FakeSystem& s) { s.probe = PortProbe::bind_failed; }, "Unable to start",
       "Another Tavrin v1.0 instance is already using port 51874. Quit that Tavrin v1.0 instance and try again.", true},
      {"folder", [](FakeSystem& s) { s.fail_create[DATA] = "Permission denied"; }, "Unable to start",
       "Permission denied", true},
      {"folder mode", [](FakeSystem& s) { s.fail_mode[DATA] = "Operation not permitted"; }, "Unable to start",
       "Operation not permitted", true},
      {"interface", [&](FakeSystem& s) {
         s.files.erase(res / "frontend/static/react/app.js");
         s.files.erase(res / "frontend/static/react/app.css");
       },
       "Unable to start", "Bundled interface is incomplete: static/react/app.js. Rebuild and replace Tavrin v1.0.app.",
       true},
      {"e.env", [](FakeSystem& s) { s.fail_write[DATA / "e.env"] = "No space left on device"; }, "Unable to start",
       "No space left on device", true},
      {"backend", [&](FakeSystem& s) { s.executables.clear(); }, "Unable to start",
       "Bundled backend runtime is missing.", true},
      {"log", [](FakeSystem& s) { s.fail_open[DATA / "server.log"] = "Is a directory"; }, "Unable to start",
       "Is a directory", true},
      {"launch", [](FakeSystem& s) { s.fail_launch = "Exec format error"; }, "Unable to start", "Exec format error",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    c.arrange(shell.system);
    shell.make().start_server();
    EXPECT_EQ(shell.last_page(), status_page_html(c.title, c.message, c.log_note ? LOG_NOTE : ""));
    EXPECT_EQ(shell.timers.scheduled, 0);
    EXPECT_EQ(shell.delegate->server(), nullptr);
    EXPECT_EQ(shell.system.open_fds.size(), shell.system.closed_fds.size()) << "the log handle leaked";
    if (c.name == "launch") {
      EXPECT_EQ(shell.system.launches.size(), 1u);
    } else {
      EXPECT_TRUE(shell.system.launches.empty());
    }
  }
}

TEST(StartServer, ABusyPortLeavesTheDataFolderUntouched) {
  Shell shell;
  shell.system.probe = PortProbe::bind_failed;
  shell.make().start_server();
  EXPECT_TRUE(shell.system.calls.empty());
}

TEST(StartServer, LaunchesTheBackendWithPrivateFilesAndTheTokenOnlyInItsEnvironment) {
  Shell shell;
  shell.system.env.emplace_back("LIVE_TRADING_ENABLED", "true");
  shell.system.files["/app/Tavrin-resources/default.e.env"] = "HELIUS_API_KEY=\n";
  TavrinDelegate& d = shell.make();
  d.did_finish_launching();

  EXPECT_EQ(shell.web.pages.front(), status_page_html("Starting Tavrin v1.0\u2026", "Preparing the local trading dashboard."));
  ASSERT_EQ(shell.system.launches.size(), 1u);
  const LaunchSpec& plan = shell.system.launches.front();
  EXPECT_EQ(plan.program, "/app/Tavrin-resources/backend/tavrin-server");
  EXPECT_TRUE(plan.arguments.empty());
  EXPECT_EQ(plan.working_folder, DATA);
  EXPECT_EQ(value_of(plan.environment, "TAVRIN_DESKTOP_TOKEN"), d.desktop_token());
  EXPECT_EQ(value_of(plan.environment, "TAV_DESKTOP_TOKEN"), d.desktop_token());
  EXPECT_EQ(value_of(plan.environment, "VOSTREL_FRONTEND_DIR"), "/app/Tavrin-resources/frontend");
  EXPECT_EQ(value_of(plan.environment, "LIVE_TRADING_ENABLED"), "<absent>");
  EXPECT_EQ(plan.output_fd, 100);
  EXPECT_EQ(shell.system.closed_fds, std::vector<int>{100});

  EXPECT_EQ(shell.system.modes[DATA], 0700u);
  EXPECT_EQ(shell.system.modes[DATA / "e.env"], 0600u);
  EXPECT_EQ(shell.system.modes[DATA / "server.log"], 0600u);
  EXPECT_EQ(shell.system.files[DATA / "e.env"], "HELIUS_API_KEY=\n");
  EXPECT_EQ(shell.system.files[DATA / "server.log"], "");
  for (const auto& [path, content] : shell.system.files) {
    EXPECT_EQ(content.find(d.desktop_token()), std::string::npos) << path;
  }
  EXPECT_EQ(shell.timers.scheduled, 1);
  EXPECT_DOUBLE_EQ(shell.timers.interval, 0.6);
  EXPECT_TRUE(shell.probe.calls.empty()) << "the first check waits for the first firing";
}

TEST(StartServer, SeedsTheEnvironmentFileOnceAndOnlySetsItsModeAfterwards) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    std::optional<std::string> seed;
    bool seed_unreadable;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no seed", std::nullopt, std::nullopt, false, "LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\n"},
      {"unreadable seed", std::nullopt, "A=1\n", true, "LIVE_TRADING_ENABLED=false\nHOST=127.0.0.1\n"},
      {"seed", std::nullopt, "A=1\n", false, "A=1\n"},
      {"existing", "MINE=1\n", "A=1\n", false, "MINE=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    if (c.existing) shell.system.files[DATA / "e.env"] = *c.existing;
    if (c.seed) shell.system.files["/app/Tavrin-resources/default.e.env"] = *c.seed;
    if (c.seed_unreadable) shell.system.unreadable.insert("/app/Tavrin-resources/default.e.env");
    shell.make().start_server();
    EXPECT_EQ(shell.system.files[DATA / "e.env"], c.expected);
    EXPECT_EQ(shell.system.modes[DATA / "e.env"], 0600u);
    const bool wrote = std::count(shell.system.calls.begin(), shell.system.calls.end(), "write e.env") > 0;
    EXPECT_EQ(wrote, !c.existing.has_value());
  }
  EXPECT_EQ(std::string(ENV_FALLBACK).size(), 42u);
}

TEST(StartServer, AnExistingLogIsAppendedToNotRecreated) {
  Shell shell;
  shell.system.files[DATA / "server.log"] = "older output\n";
  shell.make().start_server();
  EXPECT_EQ(shell.system.files[DATA / "server.log"], "older output\n");
  EXPECT_EQ(std::count(shell.system.calls.begin(), shell.system.calls.end(), "create-empty server.log"), 0);
  EXPECT_EQ(std::count(shell.system.calls.begin(), shell.system.calls.end(), "open server.log"), 1);
}

TEST(CheckServer, AsksTheReadinessRouteWithTheLaunchHeaderAndSkipsFiringsWhileOneIsOutstanding) {
  Shell shell;
  TavrinDelegate& d = shell.make();
  d.start_server();
  shell.timers.fire();
  ASSERT_EQ(shell.probe.calls.size(), 1u);
  const FakeProbe::Call& call = shell.probe.calls.front();
  EXPECT_EQ(call.url, "http://127.0.0.1:51874/desktop-ready");
  EXPECT_EQ(call.header, "X-Tavrin-Launch");
  EXPECT_EQ(call.value, d.desktop_token());
  EXPECT_DOUBLE_EQ(call.timeout, 0.4);
  // Firings while the check is out send nothing and are not counted.
  shell.timers.fire();
  shell.timers.fire();
  EXPECT_EQ(shell.probe.calls.size(), 1u);
  EXPECT_EQ(d.attempts(), 1);
  shell.probe.answer(std::nullopt);  // refused or timed out: the next firing tries again
  EXPECT_FALSE(d.ready_request_in_flight());
  shell.timers.fire();
  EXPECT_EQ(shell.probe.calls.size(), 2u);
  EXPECT_EQ(d.attempts(), 2);
}

TEST(CheckServer, GivesUpAfterTwoHundredCountedChecksAndLeavesTheBackendRunning) {
  Shell shell;
  TavrinDelegate& d = shell.make();
  d.start_server();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(shell.timers.fire());
    shell.probe.answer(403);
  }
  EXPECT_EQ(shell.probe.calls.size(), 200u);
  EXPECT_TRUE(shell.timers.fire());  // the 201st counted firing gives up
  EXPECT_EQ(shell.probe.calls.size(), 200u);
  EXPECT_FALSE(shell.timers.last->valid);
  EXPECT_EQ(shell.last_page(),
            status_page_html("Server could not start", "See ~/.local/share/Tavrin Vessa/server.log for details."));
  EXPECT_TRUE(shell.system.child->running());
  EXPECT_EQ(shell.system.child->sigterms, 0);
  EXPECT_FALSE(d.interface_loaded());
}

TEST(CheckServer, ABackendThatExitedEndsTheWaitAtTheNextFiring) {
  Shell shell;
  shell.make().start_server();
  shell.timers.fire();
  shell.probe.answer(std::nullopt);
  shell.system.child->exit_now();
  shell.timers.fire();
  EXPECT_EQ(shell.probe.calls.size(), 1u);
  EXPECT_EQ(shell.last_page(),
            status_page_html("Server could not start", "See ~/.local/share/Tavrin Vessa/server.log for details."));
  EXPECT_FALSE(shell.timers.fire());
}

TEST(CheckServer, TheFirstReadyAnswerStoresTheCookieAndOnlyThenLoadsTheDashboard) {
  Shell shell;
  TavrinDelegate& d = shell.make();
  d.start_server();
  shell.timers.fire();
  shell.probe.answer(200);
  EXPECT_TRUE(d.interface_loaded());
  EXPECT_FALSE(shell.timers.last->valid);
  ASSERT_TRUE(shell.web.cookie.has_value());
  const SessionCookie& c = *shell.web.cookie;
  EXPECT_EQ(c.name, "tavrin_desktop_session");
  EXPECT_EQ(c.value, d.desktop_token());
  EXPECT_EQ(c.domain, "127.0.0.1");
  EXPECT_EQ(c.path, "/");
  EXPECT_TRUE(c.http_only);
  EXPECT_EQ(c.same_site, "Strict");
  EXPECT_EQ(shell.web.events.back(), "cookie") << "nothing loads before the cookie is stored";
  shell.web.cookie_stored();
  EXPECT_EQ(shell.web.events.back(), "load http://127.0.0.1:51874/");
  EXPECT_DOUBLE_EQ(shell.web.load_timeout, 60.0);
}

TEST(CheckServer, AnAnswerThatArrivesAfterQuitBeganChangesNothing) {
  Shell shell;
  TavrinDelegate& d = shell.make();
  d.start_server();
  shell.timers.fire();
  EXPECT_EQ(d.should_terminate(), TerminateReply::later);
  shell.probe.answer(200);
  EXPECT_FALSE(d.interface_loaded());
  EXPECT_FALSE(shell.web.cookie.has_value());
  shell.app.drain_until_replies(1);
}

TEST(Quit, WithoutARunningBackendTheApplicationEndsAtOnce) {
  Shell shell;
  shell.system.probe = PortProbe::bind_failed;
  TavrinDelegate& d = shell.make();
  d.start_server();
  EXPECT_EQ(d.should_terminate(), TerminateReply::now);
  EXPECT_EQ(shell.web.events[shell.web.events.size() - 2], "stop");
  EXPECT_EQ(shell.web.events.back(), "hide");
}

TEST(Quit, ABackendThatEndsOnSigtermIsReapedAndTheApplicationRepliesOnce) {
  Shell shell;
  shell.start_ready();
  TavrinDelegate& d = *shell.delegate;
  EXPECT_EQ(d.should_terminate(), TerminateReply::later);
  EXPECT_EQ(d.should_terminate(), TerminateReply::later);
  shell.app.drain_until_replies(1);
  EXPECT_EQ(shell.app.replies, std::vector<bool>{true});
  EXPECT_EQ(shell.system.child->sigterms, 1);
  EXPECT_EQ(shell.system.child->sigkills, 0);
  EXPECT_EQ(shell.system.child->waits, 1);
  EXPECT_EQ(shell.clock.sleeps, 0);
  shell.delegate.reset();
  EXPECT_EQ(shell.app.replies.size(), 1u);
}

TEST(Quit, ABackendThatIgnoresSigtermIsKilledAfterOneSecondOfChecks) {
  Shell shell;
  shell.system.child_ignores_sigterm = true;
  shell.start_ready();
  EXPECT_EQ(shell.delegate->should_terminate(), TerminateReply::later);
  shell.app.drain_until_replies(1);
  EXPECT_EQ(shell.app.replies, std::vector<bool>{true});
  EXPECT_EQ(shell.system.child->sigkills, 1);
  EXPECT_EQ(shell.clock.sleeps, 40) << "one second of 25 ms looks";
  EXPECT_FALSE(shell.system.child->running());
}

TEST(Quit, TheLastMomentKillsABackendThatIsStillRunning) {
  Shell shell;
  shell.make().start_server();
  shell.delegate->will_terminate();
  EXPECT_EQ(shell.system.child->sigkills, 1);
  EXPECT_FALSE(shell.timers.last->valid);
}

TEST(Dialogs, OnlyTheBackendsExactOriginMayOpenThem) {
  struct Case {
    std::string url;
    bool permitted;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:51874/", true},        {"http://127.0.0.1:51874/classic?x=1", true},
      {"https://127.0.0.1:51874/", false},      {"http://127.0.0.1:51875/", false},
      {"http://localhost:51874/", false},       {"http://127.0.0.1/", false},
      {"HTTP://127.0.0.1:51874/", false},       {"about:blank", false},
      {"http://evil.test@127.0.0.1:51874/", true}, {"http://127.0.0.1:51874@evil.test/", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permits_dialog(origin_of(c.url), PORT), c.permitted) << c.url;
  }
}

TEST(Dialogs, AConfirmFromAnotherOriginAnswersFalseAtOnceWithoutASheet) {
  Shell shell;
  TavrinDelegate& d = shell.make();
  std::vector<bool> answers;
  d.run_confirm(origin_of("https://127.0.0.1:51874/"), "Sell?", [&](bool ok) { answers.push_back(ok); });
  d.run_alert(std::nullopt, "Hi", [&] { answers.push_back(true); });
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
  EXPECT_TRUE(shell.sheets.shown.empty());
}

TEST(Dialogs, TheDashboardsConfirmIsAWarningSheetAndOnlyContinueAnswersTrueOnce) {
  struct Case {
    int response;
    bool answer;
  };
  for (const Case& c : std::vector<Case>{{FIRST_BUTTON, true}, {FIRST_BUTTON + 1, false}, {SHEET_DISMISSED, false}}) {
    Shell shell;
    TavrinDelegate& d = shell.make();
    std::vector<bool> answers;
    d.run_confirm(origin_of("http://127.0.0.1:51874/"), "Close all positions?", [&](bool ok) { answers.push_back(ok); });
    ASSERT_EQ(shell.sheets.shown.size(), 1u);
    const SheetSpec& sheet = shell.sheets.shown.front();
    EXPECT_EQ(sheet.message_text, "Tavrin v1.0 confirmation");
    EXPECT_EQ(sheet.informative_text, "Close all positions?");
    EXPECT_EQ(sheet.style, SheetStyle::warning);
    EXPECT_EQ(sheet.buttons, (std::vector<std::string>{"Continue", "Cancel"}));
    EXPECT_EQ(sheet.escape_button, 1);
    EXPECT_TRUE(answers.empty()) << "the page waits for the sheet";
    shell.sheets.endings.front()(c.response);
    shell.sheets.endings.front()(FIRST_BUTTON);  // a second ending is not passed on
    EXPECT_EQ(answers, std::vector<bool>{c.answer});
  }
}

TEST(Dialogs, TheDashboardsAlertIsAnInformationalSheetWithOneButton) {
  Shell shell;
  TavrinDelegate& d = shell.make();
  int done = 0;
  d.run_alert(origin_of("http://127.0.0.1:51874/"), "Saved", [&] { ++done; });
  ASSERT_EQ(shell.sheets.shown.size(), 1u);
  EXPECT_EQ(shell.sheets.shown[0].message_text, "Tavrin v1.0");
  EXPECT_EQ(shell.sheets.shown[0].style, SheetStyle::informational);
  EXPECT_EQ(shell.sheets.shown[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(done, 0);
  shell.sheets.endings[0](FIRST_BUTTON);
  shell.sheets.endings[0](FIRST_BUTTON);
  EXPECT_EQ(done, 1);
}

TEST(WebViewPolicy, NewWindowsOpenOnlyHttpsInTheBrowser) {
  struct Case {
    std::optional<std::string> url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://dexscreener.example/solana/abc", true}, {"http://127.0.0.1:51874/", false},
      {"http://example.test/", false},                   {"HTTPS://example.test/", false},
      {"javascript:alert(1)", false},                   {"file:///etc/passwd", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    Shell shell;
    shell.make().create_web_view(c.url);
    EXPECT_EQ(shell.browser.opened.size(), c.opened ? 1u : 0u) << c.url.value_or("<none>");
  }
}

TEST(WebViewPolicy, NavigationStaysWithinTheBackendsOrigin) {
  struct Case {
    std::string url;
    bool link;
    bool proceeds;
    bool to_browser;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:51874/classic", true, true, false},
      {"about:blank", false, true, false},
      {"about:srcdoc", false, true, false},
      {"http://127.0.0.1:51875/", false, false, false},
      {"http://localhost:51874/", true, false, false},
      {"https://example.test/", true, false, true},
      {"https://example.test/", false, false, false},
      {"file:///etc/passwd", true, false, false},
      {"data:text/html,<p>x</p>", false, false, false},
  };
  for (const Case& c : cases) {
    Shell shell;
    EXPECT_EQ(shell.make().decide_navigation(c.url, c.link), c.proceeds) << c.url;
    EXPECT_EQ(shell.browser.opened.size(), c.to_browser ? 1u : 0u) << c.url;
  }
}

TEST(WebViewPolicy, AContentCrashAndTheMenuReloadTheWebView) {
  Shell shell;
  TavrinDelegate& d = shell.make();
  d.web_content_process_terminated();
  d.web_content_process_terminated();
  d.reload_interface();
  EXPECT_EQ(shell.web.events, (std::vector<std::string>{"reload", "reload", "reload"}));
  EXPECT_TRUE(TavrinDelegate::should_terminate_after_last_window_closed());
}

TEST(EditingKeys, OnlyExactlyControlWithTheFourLettersIsRouted) {
  struct Case {
    unsigned modifiers;
    std::string chars;
    std::optional<EditAction> action;
  };
  const std::vector<Case> cases = {
      {MOD_CONTROL, "c", EditAction::copy},
      {MOD_CONTROL, "V", EditAction::paste},
      {MOD_CONTROL, "x", EditAction::cut},
      {MOD_CONTROL, "a", EditAction::select_all},
      {MOD_CONTROL | MOD_SHIFT, "c", std::nullopt},
      {MOD_CONTROL | MOD_ALT, "c", std::nullopt},
      {MOD_CONTROL | MOD_CAPS_LOCK, "c", std::nullopt},
      {MOD_CONTROL | MOD_OTHER, "c", std::nullopt},
      {MOD_SUPER, "c", std::nullopt},
      {0, "c", std::nullopt},
      {MOD_CONTROL, "q", std::nullopt},
      {MOD_CONTROL, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edit_action_for_key(c.modifiers, c.chars), c.action) << c.modifiers << " " << c.chars;
  }
}

}  // namespace
}  // namespace tavrin_delegate_test
