// The delegate's window-system side on GTK 3 and WebKitGTK 4.1: the window with its menus and
// key handler, the web view and its policy signals ("decide-policy", "create",
// "script-dialog", "web-process-terminated"), dialog sheets as window-modal message dialogs,
// the cookie store of the web view's context, a GLib timeout as the readiness timer, a
// libsoup request as the readiness check, the desktop's URI launcher as the browser
// hand-off, and the quit request (menu, window close, SIGTERM/SIGINT/SIGHUP).
//
// Not thread-safe: main thread only, except GtkShell::post_to_main.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop_shell/shell_ports.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _SoupSession SoupSession;

namespace tavrin::shell {

class TavrinDelegate;

class GlibTimerFactory final : public TimerFactory {
 public:
  std::unique_ptr<RepeatingTimer> schedule(double interval_seconds, std::function<void()> fire) override;
};

class SoupReadyProbe final : public ReadyProbe {
 public:
  SoupReadyProbe();
  ~SoupReadyProbe() override;
  SoupReadyProbe(const SoupReadyProbe&) = delete;
  SoupReadyProbe& operator=(const SoupReadyProbe&) = delete;
  void get(const std::string& url, const std::string& header, const std::string& value, double timeout_seconds,
           std::function<void(std::optional<int>)> done) override;

 private:
  SoupSession* session_;
};

// g_app_info_launch_default_for_uri: the browser the desktop's settings name for "https".
class DesktopBrowserLauncher final : public BrowserLauncher {
 public:
  void open(const std::string& url) override;
};

class GtkShell final : public WebSurface, public SheetPresenter, public ApplicationPort {
 public:
  GtkShell() = default;
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the menus, the key handler, the window and the web view, wires them to
  // `delegate`, shows the window and hands over to the delegate's launch.
  void finish_launching(TavrinDelegate& delegate);
  // A quit request from the menu, the window's close button or a signal.
  void request_quit();
  // True once the application may end (the main loop has been told to quit).
  bool finished() const { return finished_; }

  // WebSurface
  void load_html(const std::string& html) override;
  void load_url(const std::string& url, double timeout_seconds) override;
  void stop_loading() override;
  void reload() override;
  void hide_window() override;
  void store_cookie(const SessionCookie& cookie, std::function<void()> stored) override;
  // SheetPresenter
  void show(const SheetSpec& sheet, std::function<void(int)> ended) override;
  // ApplicationPort
  void reply_to_terminate(bool may_terminate) override;
  void post_to_main(std::function<void()> work) override;

  // For the application's tests: the widgets themselves.
  GtkWidget* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }
  GtkWidget* menu_bar() const { return menu_bar_; }

  // Sends an editing action to the widget with the keyboard focus; false when none handles it.
  bool send_edit_action(int action);

 private:
  void build_menus();
  void finish();

  TavrinDelegate* delegate_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  unsigned load_timeout_ = 0;
  unsigned signal_sources_[3] = {0, 0, 0};
  bool finished_ = false;
};

}  // namespace tavrin::shell
