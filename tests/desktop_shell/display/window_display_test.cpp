// The desktop application on a real display (the wrapper starts Xvfb and a session bus):
// the window, the web view and the backend of this build, driven the way a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_shell/gtk_shell.h"
#include "desktop_shell/launch_contract.h"
#include "desktop_shell/posix_system.h"
#include "desktop_shell/tavrin_delegate.h"
#include "kit/server_process.h"

// Last: the X headers define macros (None, Status) that clash with names above.
#include <gdk/gdkx.h>

extern char** environ;

namespace window_display_test {
namespace {

using namespace tavrin::shell;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Shared by every case: the browser stand-in the desktop's URI launcher runs, and where the
// screenshots go.
fs::path g_root;
fs::path g_opened;  // one line per address the browser stand-in was given

// A file that is missing or can't be opened reads as an empty string, not as an error. The process
// scan relies on this when a process ends while it is being looked at.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path build_folder() {
  // Test programs live in <build>/tests.
  return tavrin::kit::built_server_program().parent_path();
}

// Runs the main loop until `done` holds or the time runs out.
bool pump_until(const std::function<bool()>& done, double seconds) {
  // The condition is tested before the clock, so it runs at least once whatever the limit. The
  // clock is not read while the condition runs, so a condition that itself runs a script can
  // overshoot the limit by as long as that script is waited for.
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    // Handles the events that are pending without blocking; the short sleep below then keeps the
    // wait from using a whole processor.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void pump_for(double seconds) {
  // The condition stays false, so this runs until the time is up and the false result carries no
  // news.
  pump_until([] { return false; }, seconds);
}

// State shared by a waiting caller and a main-loop callback. An empty result with done set means
// that the script failed; done still false means that no answer has come yet.
struct Script {
  bool done = false;
  std::optional<std::string> result;
};

void script_finished(GObject* view, GAsyncResult* result, gpointer data) {
  auto* script = static_cast<Script*>(data);
  GError* error = nullptr;
  // Gives back a null value and sets the error when the script throws or its page goes away; the
  // result then stays empty. The value and its text belong to this function and are released here.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    char* text = jsc_value_to_string(value);
    script->result = text;
    g_free(text);
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  // Set last, once the result is in place, because the waiting caller looks at the result as soon
  // as it sees this.
  script->done = true;
}

// Starts a script in the page; the caller pumps until it is done.
std::shared_ptr<Script> start_script(WebKitWebView* view, const std::string& source) {
  auto script = std::make_shared<Script>();
  // The callback holds its own reference until it has run.
  auto* held = new std::shared_ptr<Script>(script);
  // The length -1 means that the source ends at its null character. The callback can come after
  // the caller has given up waiting, which is why it writes through the reference held on the heap
  // and deletes that reference itself.
  webkit_web_view_evaluate_javascript(
      view, source.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        auto* h = static_cast<std::shared_ptr<Script>*>(d);
        script_finished(v, r, h->get());
        delete h;
      },
      held);
  return script;
}

// Blocks by pumping, so the shell keeps working meanwhile. A script error and a timeout both come
// back as an empty optional, which equals no string, so a comparison with an expected text fails
// in either case.
std::optional<std::string> run_script(WebKitWebView* view, const std::string& source, double seconds = 10) {
  auto script = start_script(view, source);
  pump_until([&] { return script->done; }, seconds);
  return script->result;
}

// The body of an async function (it may await); its result as text.
std::optional<std::string> run_async_script(WebKitWebView* view, const std::string& body, double seconds = 10) {
  // Works like start_script and run_script together, but through the call that waits for a
  // returned promise; plain evaluation would hand back the promise and not its outcome.
  auto script = std::make_shared<Script>();
  auto* held = new std::shared_ptr<Script>(script);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer d) {
        auto* h = static_cast<std::shared_ptr<Script>*>(d);
        auto* s = h->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), r, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          s->result = text;
          g_free(text);
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        s->done = true;
        delete h;
      },
      held);
  pump_until([&] { return script->done; }, seconds);
  return script->result;
}

// Finds the dialogs by walking GTK's own list of top-level windows, so a case needs no access to
// the shell's internals. Hidden dialogs are left out. The list is freed but the widgets are
// borrowed, so the pointers hold only while the dialogs exist.
std::vector<GtkWidget*> message_dialogs() {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_visible(widget)) out.push_back(widget);
  }
  g_list_free(all);
  return out;
}

std::string property_text(GtkWidget* widget, const char* name) {
  gchar* value = nullptr;
  // For a string property GObject hands out a copy, which is freed below; an unset property gives
  // null and is returned as empty text.
  g_object_get(widget, name, &value, nullptr);
  std::string out = value != nullptr ? value : "";
  g_free(value);
  return out;
}

// Returns what the command writes to standard output, without trailing line breaks and spaces, so
// that a printed number or exit code can be compared directly. If the pipe can't be opened the
// result is empty.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The starting values describe a blank picture full of the status colour, which no dashboard check
// would accept.
struct ShotStats {
  long colors = 0;
  double status_background = 1.0;  // share of pixels in the status page's background colour
};

// A screenshot of one X window (or of the whole screen), kept in the build folder for a look.
ShotStats screenshot(const std::string& window, const fs::path& file) {
  // The output joins import's messages with its exit code, so exactly "0" means that it succeeded
  // and printed nothing.
  const std::string taken = command_output("import -window " + window + " '" + file.string() + "' 2>&1; echo $?");
  EXPECT_EQ(taken, "0") << "import failed: " << taken;
  ShotStats stats;
  // Output that isn't a number turns into 0 here and in the next step. A zero share of status
  // colour would pass for a dashboard, so the dashboard checks also ask for more than 300 colours.
  stats.colors = std::atol(command_output("convert '" + file.string() + "' -format %k info:").c_str());
  // Pixels of any other colour become white and then the status colour becomes black, so the mean
  // brightness is the share of other pixels. If three quarters of the picture has the status
  // colour, the mean is 0.25 and the result 0.75.
  stats.status_background = std::atof(
      command_output("convert '" + file.string() +
                     "' -fill white +opaque '#020d0b' -fill black -opaque '#020d0b' -format '%[fx:1-mean]' info:")
          .c_str());
  return stats;
}

// Screenshots, with the main loop running between them, until `looks_right` holds or the
// time runs out: on a busy machine the web view paints a while after its page has loaded.
ShotStats screenshot_until(const std::string& window, const fs::path& file,
                           const std::function<bool(const ShotStats&)>& looks_right, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  ShotStats shot = screenshot(window, file);
  // When the time runs out the last picture is returned as it is. The caller must check the
  // numbers again, and its failure message then shows what was really on the screen.
  while (!looks_right(shot) && Clock::now() < until) {
    pump_for(0.5);
    shot = screenshot(window, file);
  }
  return shot;
}

// Gives the X window number in the hexadecimal form that import accepts for its -window option.
// The widget must be realized, since before that it has no window to ask.
std::string xid_of(GtkWidget* window) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%lx", gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  return text;
}

// A key press and release delivered to the window as the window system would deliver them.
void press_key(GtkWidget* window, guint keyval, GdkModifierType state) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // Looks up which physical key produces this key value, so that the event carries a matching
  // hardware code. The first match is used, and 0 if the keymap has none.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // Freeing the event drops a reference to its window, so the event needs one of its own;
    // without it the toplevel's window would lose a reference with each key.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    // A modifier such as Ctrl exists only as a flag on the event. No separate press of the Ctrl
    // key is sent, so a page that records its keys sees no entry for it.
    event->key.state = state;
    event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// Signal 0 delivers nothing and only tests whether the process exists. A process that has ended
// but has not been collected by its parent still exists, so this turns true only after the parent
// has reaped it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One application per case: a resource folder with the interface folder and a backend that
// records its environment before it becomes this build's tavrin-server.
class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "tavrin-window-XXXXXX").string();
    temp_ = ::mkdtemp(pattern.data());
    const fs::path resources = temp_ / "Tavrin-resources";
    fs::create_directories(resources / "backend");
    fs::create_symlink(build_folder() / "frontend", resources / "frontend");
    backend_script_ = resources / "backend" / "tavrin-server";
    // The script writes child.env before anything else, so that file is also the proof that a
    // backend was started. exec keeps the process number, so the pid that the shell knows is the
    // server's own. The temporary stream closes at the end of the statement, which leaves the
    // script complete before it can be run.
    std::ofstream(backend_script_) << "#!/bin/sh\nenv > '" << (temp_ / "child.env").string() << "'\nexec '"
                                   << tavrin::kit::built_server_program().string() << "'\n";
    fs::permissions(backend_script_, fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (temp_ / "xdg").c_str(), 1);
    // The data folder is not created here: its absence is what the busy-port case checks.
    data_ = temp_ / "xdg" / "Tavrin Vessa";
    port_ = tavrin::kit::free_loopback_port();
    system_ = std::make_unique<PosixSystem>(temp_ / "Tavrin");
    // One GtkShell object fills three of the ports, so the window, the status pages and the
    // lifecycle calls a case looks at all go through shell_.
    delegate_ = std::make_unique<TavrinDelegate>(
        ShellPorts{*system_, timers_, probe_, shell_, shell_, browser_, shell_, wait_clock_}, port_);
  }

  void TearDown() override {
    // A case that has already quit is not asked again. Otherwise the quit is pumped, since the
    // shell may need the main loop to finish it.
    if (!shell_.finished()) {
      shell_.request_quit();
      pump_until([&] { return shell_.finished(); }, 5);
    }
    // Runs before the delegate is destroyed and before its folder is deleted, so the delegate can
    // still use its ports and files.
    delegate_->will_terminate();
    delegate_.reset();
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
  }

  WebKitWebView* view() { return shell_.web_view(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Gives empty text when the page has no body yet or the script fails. It pumps the main loop
  // while waiting, so other callbacks can run inside this call.
  std::string page_text() { return run_script(view(), "document.body ? document.body.innerText : ''").value_or(""); }

  void start_and_wait_for_dashboard() {
    shell_.finish_launching(*delegate_);
    // The cheap checks on the address and the loading state come first; the page text is fetched
    // only once they hold, because that runs a script and waits for it. The limit of 90 seconds
    // allows for a slow backend start.
    const bool shown = pump_until(
        [&] {
          const char* uri = webkit_web_view_get_uri(view());
          return uri != nullptr && uri == origin() + "/" && !webkit_web_view_is_loading(view()) &&
                 page_text().find("Entry readiness") != std::string::npos;
        },
        90);
    ASSERT_TRUE(shown) << "the dashboard did not show; page: " << page_text() << "\nlog: "
                       << read_all(data_ / "server.log");
  }

  // The delegate is declared after the objects it is built from. Members are destroyed in reverse
  // order, so it would go before them even if TearDown had not released it.
  fs::path temp_;
  fs::path data_;
  fs::path backend_script_;
  int port_ = 0;
  std::unique_ptr<PosixSystem> system_;
  GlibTimerFactory timers_;
  SoupReadyProbe probe_;
  DesktopBrowserLauncher browser_;
  SteadyWaitClock wait_clock_;
  GtkShell shell_;
  std::unique_ptr<TavrinDelegate> delegate_;
};

TEST_F(DesktopWindow, StartsTheBackendAndShowsTheDashboardWithTheTokenOnlyInItsEnvironment) {
  start_and_wait_for_dashboard();
  // A failed assertion in the helper above ends just the helper, so the server is checked here
  // before its pid is read.
  ASSERT_NE(delegate_->server(), nullptr);
  const pid_t child = delegate_->server()->pid();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(shell_.window())), "Tavrin v1.0 \u2014 Paper & Live Trading");
  // The web view starts at 1440 by 900 and never gets smaller than 960 by 640.
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view())), 1440);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view())), 900);
  // Asks for less than the minimum in both directions; the view, and not the whole window, must
  // stop at 960 by 640.
  gtk_window_resize(GTK_WINDOW(shell_.window()), 400, 300);
  pump_for(0.5);
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(view())), 960);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(view())), 640);
  // Brings the width back to 1440, while a height of 1 is again held at the minimum. The picture
  // below is taken at this size.
  gtk_window_resize(GTK_WINDOW(shell_.window()), 1440, 1);
  pump_for(0.5);

  // The window shows the dashboard, not a status page and not a blank page.
  const ShotStats shot =
      screenshot_until(xid_of(shell_.window()), build_folder() / "tests" / "desktop-window.png",
                       [](const ShotStats& s) { return s.colors > 300 && s.status_background < 0.05; }, 30);
  EXPECT_GT(shot.colors, 300) << "the window looks blank";
  EXPECT_LT(shot.status_background, 0.05) << "the window shows a status page";

  // The session cookie is HTTP-only and reaches the API.
  EXPECT_EQ(run_script(view(), "document.cookie"), "");
  // The page's script can't read the cookie, but the engine attaches it to a request to the same
  // origin. The status is compared as text because script results are turned into strings.
  EXPECT_EQ(run_async_script(view(), "return (await fetch('/api/client-session')).status;"), "200");
  // No context menu anywhere in the page.
  EXPECT_EQ(run_script(view(), "!document.body.dispatchEvent(new MouseEvent('contextmenu', "
                               "{bubbles: true, cancelable: true}))"),
            "true");

  // The child's environment: the launch variables, the token, no live-trading switch.
  // One variable a line; the leading line break lets the first variable be found as the others.
  const std::string env = "\n" + read_all(temp_ / "child.env");
  const std::string token = delegate_->desktop_token();
  EXPECT_NE(env.find("\nTAVRIN_DESKTOP_TOKEN=" + token + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nTAV_DESKTOP_TOKEN=" + token + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nPORT=" + std::to_string(port_) + "\n"), std::string::npos);
  // The shell runs inside this test program, so the parent that the backend is told about is this
  // process.
  EXPECT_NE(env.find("\nTAVRIN_PARENT_PID=" + std::to_string(::getpid()) + "\n"), std::string::npos);
  // main sets both switches in this process, so their absence shows that the launch leaves them
  // out and not merely that nobody had set them. The search has no leading line break, so the name
  // may not turn up inside a value either.
  EXPECT_EQ(env.find("LIVE_TRADING_ENABLED"), std::string::npos) << env;
  EXPECT_EQ(env.find("VOSTREL_PAPER_ONLY"), std::string::npos) << env;
  // The token is on no command line and in no file of the data folder.
  const std::string cmdline = read_all("/proc/" + std::to_string(child) + "/cmdline");
  // An unreadable command line would come back empty and make the token search below pass without
  // having checked anything.
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find(token), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    // Each file is read whole into memory, so files of 64 MiB (67,108,864 bytes) or more are
    // passed over.
    if (entry.is_regular_file() && entry.file_size() < (64u << 20)) {
      EXPECT_EQ(read_all(entry.path()).find(token), std::string::npos) << entry.path();
    }
  }
  // The data folder must be mode 0700 and the log 0600; the mask leaves special bits such as
  // set-group-ID out of the comparison.
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data_ / "server.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DesktopWindow, QuitFromTheMenuHidesTheWindowAndEndsTheBackendWithinOneAndAHalfSeconds) {
  start_and_wait_for_dashboard();
  const pid_t child = delegate_->server()->pid();
  GtkWidget* quit = nullptr;
  // Takes the first menu of the bar and then its first entry. Each call returns a new list to be
  // freed, while the widgets in it still belong to their containers. The label check below catches
  // a change in the menu order.
  GList* menus = gtk_container_get_children(GTK_CONTAINER(shell_.menu_bar()));
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(menus->data));
  g_list_free(menus);
  GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
  quit = GTK_WIDGET(items->data);
  g_list_free(items);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(quit)), "Quit Tavrin v1.0");

  // The clock starts before the activation, so time spent in the menu handler counts towards the
  // limit.
  const auto asked = Clock::now();
  gtk_menu_item_activate(GTK_MENU_ITEM(quit));
  // Nothing has been pumped since the activation, so the handler itself has to hide the window.
  EXPECT_FALSE(gtk_widget_get_visible(shell_.window())) << "the window goes at once";
  // Waits up to 5 seconds although 1.5 is the limit, so that a slow quit is reported with its
  // measured time and not just as a timeout.
  ASSERT_TRUE(pump_until([&] { return shell_.finished() && process_gone(child); }, 5));
  const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_LE(seconds, 1.5);
}

TEST_F(DesktopWindow, ABusyPortShowsThePortPageStartsNoChildAndRefusesThePagesDialogs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port has to be taken before the shell launches, on the loopback address that the shell
  // will use.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::listen(fd, 1);
  shell_.finish_launching(*delegate_);
  // The expected sentence names port 51874 even though this case blocks the fixture's own port:
  // the number is part of the message text and does not follow port_.
  const std::string busy =
      "Another Tavrin v1.0 instance is already using port 51874. Quit that Tavrin v1.0 instance and try again.";
  ASSERT_TRUE(pump_until([&] { return page_text().find(busy) != std::string::npos; }, 20)) << page_text();
  EXPECT_EQ(run_script(view(), "document.querySelector('h1').textContent"), "Unable to start");
  EXPECT_EQ(delegate_->server(), nullptr);
  EXPECT_FALSE(fs::exists(temp_ / "child.env")) << "a backend was started";
  EXPECT_FALSE(fs::exists(data_)) << "the data folder was touched";
  const ShotStats shot =
      screenshot_until(xid_of(shell_.window()), build_folder() / "tests" / "desktop-port-page.png",
                       [](const ShotStats& s) { return s.status_background > 0.5; }, 30);
  EXPECT_GT(shot.status_background, 0.5);

  // The status page has no HTTP origin: its dialogs are answered at once and show nothing.
  EXPECT_EQ(run_script(view(), "confirm('Sell everything?')"), "false");
  // The last expression is the script's result, so "went on" shows that alert returned and the
  // script ran to its end.
  EXPECT_EQ(run_script(view(), "alert('hello'); 'went on'"), "went on");
  EXPECT_TRUE(message_dialogs().empty());
  ::close(fd);

  // Quitting after a failed start ends at once.
  shell_.request_quit();
  // There is no pumping between the request and this check, so with no backend to stop the quit
  // has to complete within the call.
  EXPECT_TRUE(shell_.finished());
}

TEST_F(DesktopWindow, TheDashboardsConfirmAndAlertAreSheetsAnsweredOnce) {
  start_and_wait_for_dashboard();
  struct Case {
    int response;
    std::string answer;
  };
  // Only the first button means yes. The second button and closing the dialog, which GTK reports
  // as a delete event, both have to reach the page as false.
  const std::vector<Case> cases = {
      {FIRST_BUTTON, "true"}, {FIRST_BUTTON + 1, "false"}, {GTK_RESPONSE_DELETE_EVENT, "false"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    // Started without waiting, because confirm holds the script until the dialog is answered, and
    // the answer is given further down in this same function.
    auto script = start_script(view(), "confirm('Close all positions?')");
    // Asks for exactly one dialog, so a sheet left over from the previous round would make this
    // time out.
    ASSERT_TRUE(pump_until([] { return message_dialogs().size() == 1; }, 10));
    GtkWidget* dialog = message_dialogs().front();
    EXPECT_EQ(property_text(dialog, "text"), "Tavrin v1.0 confirmation");
    EXPECT_EQ(property_text(dialog, "secondary-text"), "Close all positions?");
    GtkMessageType type{};
    g_object_get(dialog, "message-type", &type, nullptr);
    EXPECT_EQ(type, GTK_MESSAGE_WARNING);
    EXPECT_FALSE(script->done) << "the page waits for the sheet";
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    ASSERT_TRUE(pump_until([&] { return script->done; }, 10));
    // Compares an optional with a string: a script that ended in an error has no result and fails
    // here.
    EXPECT_EQ(script->result, c.answer);
  }
  // 'after' is evaluated once alert has returned, so it shows that the page resumed.
  auto alert = start_script(view(), "alert('Saved'); 'after'");
  ASSERT_TRUE(pump_until([] { return message_dialogs().size() == 1; }, 10));
  GtkWidget* dialog = message_dialogs().front();
  EXPECT_EQ(property_text(dialog, "text"), "Tavrin v1.0");
  EXPECT_FALSE(alert->done);
  gtk_dialog_response(GTK_DIALOG(dialog), FIRST_BUTTON);
  ASSERT_TRUE(pump_until([&] { return alert->done; }, 10));
  EXPECT_EQ(alert->result, "after");
}

TEST_F(DesktopWindow, BlankTargetLinksOpenOnlyHttpsInTheBrowserAndTheViewStaysPut) {
  start_and_wait_for_dashboard();
  // The record is shared by the whole program, so this case judges only what is added after this
  // point.
  const std::string before = read_all(g_opened);
  // Builds a link with a blank target, clicks it from script and removes it again. The address
  // goes into a single-quoted JavaScript string, so it must not contain a quote.
  auto click = [&](const std::string& url) {
    run_script(view(), "(() => { const a = document.createElement('a'); a.href = '" + url +
                           "'; a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove(); "
                           "return 'clicked'; })()");
  };
  click("https://dexscreener.example/solana/pair-1");
  ASSERT_TRUE(pump_until([&] { return read_all(g_opened).size() > before.size(); }, 15))
      << "the browser stand-in was not started";
  click("http://example.test/elsewhere");
  click(origin() + "/classic");
  run_script(view(), "location.href = 'http://example.test/away'; 'moved'");
  // The refused addresses should leave no trace, so there is no event to wait for; two seconds
  // give a wrong hand-over time to show up.
  pump_for(2.0);
  // The recorder ends each address with a line break, so this exact text means one https address
  // and nothing else: neither the plain http link, nor the application's own page, nor the
  // script's change of location was handed over.
  EXPECT_EQ(read_all(g_opened).substr(before.size()), "https://dexscreener.example/solana/pair-1\n");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), origin() + "/");
  GList* all = gtk_window_list_toplevels();
  int visible = 0;
  for (GList* item = all; item != nullptr; item = item->next) {
    // Popup windows such as menus are also in GTK's list; the type check keeps them out, so the
    // count of 1 is the main window alone.
    if (gtk_widget_get_visible(GTK_WIDGET(item->data)) && gtk_window_get_window_type(GTK_WINDOW(item->data)) ==
                                                               GTK_WINDOW_TOPLEVEL) {
      ++visible;
    }
  }
  g_list_free(all);
  EXPECT_EQ(visible, 1) << "a second window opened";
}

TEST_F(DesktopWindow, AContentCrashReloadsTheDashboardWithItsCookie) {
  start_and_wait_for_dashboard();
  // Leaves a mark in the page's global object. A newly loaded page doesn't have it, which is how
  // the wait below tells the reloaded dashboard from the old one.
  run_script(view(), "window.beforeCrash = 1; 'set'");
  webkit_web_view_terminate_web_process(view());
  ASSERT_TRUE(pump_until(
      [&] {
        // While there is no working page the script gives no result, and that doesn't equal
        // "undefined", so the condition can't hold too early.
        return !webkit_web_view_is_loading(view()) && run_script(view(), "typeof window.beforeCrash") == "undefined" &&
               page_text().find("Entry readiness") != std::string::npos;
      },
      60))
      << page_text();
}

TEST_F(DesktopWindow, ControlKeysEditThePageAndOtherCombinationsReachIt) {
  start_and_wait_for_dashboard();
  // Listens in the capture phase, before handlers on inner elements, and notes each keydown in a
  // form such as ctrl+shift+c.
  run_script(view(), "window.keys = []; document.addEventListener('keydown', e => window.keys.push("
                     "(e.ctrlKey ? 'ctrl+' : '') + (e.shiftKey ? 'shift+' : '') + e.key.toLowerCase()), true); 'ok'");
  GtkWidget* web = GTK_WIDGET(view());
  // The keys are delivered to the toplevel, which passes them on to its focus widget, so the web
  // view must have the focus.
  gtk_window_set_focus(GTK_WINDOW(shell_.window()), web);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Puts known text on the clipboard first, so that leftover content can't be mistaken for a
  // successful copy.
  gtk_clipboard_set_text(clipboard, "before", -1);
  press_key(shell_.window(), GDK_KEY_a, GDK_CONTROL_MASK);
  press_key(shell_.window(), GDK_KEY_c, GDK_CONTROL_MASK);
  ASSERT_TRUE(pump_until(
      [&] {
        // Runs the main loop while it waits for the owner of the clipboard to answer, and returns
        // a copy to be freed, or null when there is no text.
        gchar* text = gtk_clipboard_wait_for_text(clipboard);
        const bool copied = text != nullptr && std::string(text).find("Entry readiness") != std::string::npos;
        g_free(text);
        return copied;
      },
      10))
      << "Ctrl+A, Ctrl+C did not copy the page";
  press_key(shell_.window(), GDK_KEY_C, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  ASSERT_TRUE(pump_until([&] { return run_script(view(), "window.keys.join(',')") != ""; }, 5));
  // Had the two editing combinations reached the page, the list would read
  // ctrl+a,ctrl+c,ctrl+shift+c. The upper-case C that was sent becomes c through toLowerCase in
  // the listener.
  EXPECT_EQ(run_script(view(), "window.keys.join(',')"), "ctrl+shift+c") << "the editing keys reached the page";
}

// The built application itself, at its own port: the wrapper gives it a private loopback.
TEST(Application, BuildTavrinShowsTheDashboardAndQuitsOnSigtermWithinOneAndAHalfSeconds) {
  // The application uses its fixed default port. Without the wrapper's private loopback another
  // program may hold it, and then the case is skipped instead of failing.
  if (std::getenv("TAVRIN_PRIVATE_LOOPBACK") == nullptr) {
    PosixSystem probe("/nowhere/Tavrin");
    if (probe.probe_port(DEFAULT_PORT) != PortProbe::free) {
      GTEST_SKIP() << "port 51874 is in use on this machine and no private network namespace is available";
    }
  }
  std::string pattern = (fs::temp_directory_path() / "tavrin-app-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // rfind with position 0 tests for a prefix. XDG_DATA_HOME has to go as well as HOME, because
    // the fixture sets it in this process and it would lead the application away from the data
    // folder under the new home.
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_DATA_HOME=", 0) != 0) env_text.push_back(entry);
  }
  env_text.push_back("HOME=" + home.string());
  // These pointers refer into the strings of env_text, so they are collected after the last
  // push_back; a later one could move the strings. The list has to end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = (build_folder() / "Tavrin").string();
  std::vector<char*> argv = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (home / "tavrin.out").string();
  // Standard output is opened on the file first and standard error is then made a copy of it. The
  // actions run in this order, so swapping them would leave standard error where it was.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t app = -1;
  // posix_spawn returns the error number itself, and 0 on success.
  ASSERT_EQ(::posix_spawn(&app, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The backend is the application's child, in the default data folder under HOME.
  pid_t child = -1;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (child < 0 && Clock::now() < until) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Process folders in /proc have names made of digits alone; all other entries are skipped.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_all(entry.path() / "stat");
      // The program name stands in parentheses and may itself contain spaces or parentheses, so
      // parsing starts after the last one. In "4321 (tavrin-server) S 4300", close + 2 lands on S,
      // the format skips that letter and reads 4300 as the parent. A skipped item is not counted,
      // hence the expected return value of 1.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      std::error_code error;
      // The web engine's own processes are the application's children too.
      if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == app &&
          fs::read_symlink(entry.path() / "exe", error) == tavrin::kit::built_server_program()) {
        child = std::atoi(name.c_str());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(child, 0) << "no tavrin-server child of the application: " << read_all(out);
  const fs::path data = home / ".local" / "share" / "Tavrin Vessa";

  // The window shows the dashboard: wait until a screenshot of the screen stops looking like
  // the starting page.
  const ShotStats shot =
      screenshot_until("root", build_folder() / "tests" / "desktop-application.png",
                       [](const ShotStats& s) { return s.colors > 300 && s.status_background < 0.05; }, 60);
  EXPECT_GT(shot.colors, 300) << read_all(out) << read_all(data / "server.log");
  EXPECT_LT(shot.status_background, 0.05);
  // Without the token the backend refuses the dashboard.
  const tavrin::kit::ApiClient stranger(DEFAULT_PORT, "");
  EXPECT_EQ(stranger.get("/").status, 403);

  const auto asked = Clock::now();
  ::kill(app, SIGTERM);
  // The backend is the application's child and not this process's, so it can't be waited for with
  // waitpid and is polled instead.
  while (!process_gone(child) && Clock::now() - asked < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(std::chrono::duration<double>(Clock::now() - asked).count(), 1.5);
  int status = 0;
  // Collects the application and blocks until it has ended.
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  // The application has to handle the signal and leave with code 0; being killed by SIGTERM would
  // make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read_all(out);
  std::error_code ignored;
  fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace window_display_test

// GTest takes its own flags out of the arguments before GTK reads them. The folders and variables
// are prepared before GTK starts, because GLib remembers the XDG folders once it has looked them
// up. The result is kept so that the folder can be removed before returning it.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using window_display_test::g_opened;
  using window_display_test::g_root;
  ::testing::InitGoogleTest(&argc, argv);
  // The desktop's URI launcher finds a browser stand-in that records each address it is given;
  // it is registered for "http" too, so an address handed over by mistake shows.
  std::string pattern = (fs::temp_directory_path() / "tavrin-display-XXXXXX").string();
  g_root = ::mkdtemp(pattern.data());
  g_opened = g_root / "opened.txt";
  std::ofstream(g_opened).close();
  const fs::path recorder = g_root / "record-url";
  std::ofstream(recorder) << "#!/bin/sh\necho \"$1\" >> '" << g_opened.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  fs::create_directories(g_root / "share" / "applications");
  // %u is replaced by the one address being opened, which reaches the recorder script as its first
  // argument.
  std::ofstream(g_root / "share" / "applications" / "tavrin-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << recorder.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
  fs::create_directories(g_root / "config");
  std::ofstream(g_root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=tavrin-test-browser.desktop\n"
         "x-scheme-handler/http=tavrin-test-browser.desktop\n";
  ::setenv("XDG_DATA_DIRS", ((g_root / "share").string() + ":/usr/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
  // Inherited switches the backend must never see.
  ::setenv("LIVE_TRADING_ENABLED", "true", 1);
  ::setenv("VOSTREL_PAPER_ONLY", "1", 1);
  // Unlike gtk_init, this returns when no display can be opened, so the program can explain itself
  // and fail with code 1.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "No display: run these tests through their wrapper, which starts Xvfb\n");
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return result;
}
