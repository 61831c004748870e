/*
 * Translates between GTK, WebKit and libsoup callbacks and the delegate's plain C++ interfaces.
 * Signals arrive in free functions whose gpointer is the delegate, the shell or a small heap
 * record; such a record belongs to the toolkit until its last callback, which frees it.
 * finish_launching has to run before the web view and window methods, because they use web_view_
 * and window_ unchecked. The ways to quit meet in request_quit, where the delegate either agrees
 * at once or answers later through reply_to_terminate; both end in finish, which sets finished_
 * and stops the main loop.
 */
#include "desktop_shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include "desktop_shell/launch_contract.h"
#include "desktop_shell/tavrin_delegate.h"
#include "desktop_shell/web_policy.h"

namespace tavrin::shell {

namespace {

// A repeating GLib timeout; invalidating removes the source (also from inside a firing).
class GlibTimer final : public RepeatingTimer {
 public:
  GlibTimer(double interval_seconds, std::function<void()> fire) : fire_(std::move(fire)) {
    // The cast truncates, so 0.5 is added to round to the nearest millisecond: 0.6 s gives 600.5
    // and is stored as 600. The source keeps a bare pointer to this object, which is why the
    // destructor has to invalidate it.
    source_ = g_timeout_add(static_cast<guint>(interval_seconds * 1000.0 + 0.5), &GlibTimer::on_fire, this);
  }
  ~GlibTimer() override { invalidate(); }
  void invalidate() override {
    if (source_ != 0) {
      g_source_remove(source_);
      // Zero marks the source as gone, so a second invalidate, or the destructor after one, does
      // not remove an id that no longer exists. on_fire reads the same mark.
      source_ = 0;
    }
  }

 private:
  static gboolean on_fire(gpointer self) {
    auto* timer = static_cast<GlibTimer*>(self);
    timer->fire_();
    // The firing may have invalidated the timer: its source is gone then.
    return timer->source_ != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  std::function<void()> fire_;
  guint source_ = 0;
};

// State of one readiness request, shared by its completion and its time-out. It holds one
// reference each to message and cancellable, and probe_finished releases them along with the
// record itself.
struct ProbeCall {
  SoupMessage* message = nullptr;
  GCancellable* cancellable = nullptr;
  guint timeout = 0;
  std::function<void(std::optional<int>)> done;
};

// Runs once per request, whether it succeeded, failed or was cancelled, and takes ownership of the
// record.
void probe_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeCall> call(static_cast<ProbeCall*>(data));
  // A timer still pending would fire later with a pointer to the freed record, so it is removed
  // first.
  if (call->timeout != 0) {
    g_source_remove(call->timeout);
  }
  GError* error = nullptr;
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  std::optional<int> status;
  if (body != nullptr) {
    // Whatever HTTP status came back is reported, error codes included; an empty optional means
    // that no response arrived at all. The body is closed unread, since the status is enough.
    status = static_cast<int>(soup_message_get_status(call->message));
    g_input_stream_close(body, nullptr, nullptr);
    g_object_unref(body);
  }
  if (error != nullptr) {
    g_error_free(error);
  }
  g_object_unref(call->message);
  g_object_unref(call->cancellable);
  // Called last, after the request's own references are released, so the callback may start
  // another request.
  call->done(status);
}

// Cancels the request but does not report or free anything: the cancelled send still completes
// through probe_finished, which then passes on an empty status.
gboolean probe_timed_out(gpointer data) {
  auto* call = static_cast<ProbeCall*>(data);
  // This source ends by returning G_SOURCE_REMOVE, so its id is cleared to keep probe_finished
  // from removing it again.
  call->timeout = 0;
  g_cancellable_cancel(call->cancellable);
  return G_SOURCE_REMOVE;
}

gboolean run_posted(gpointer data) {
  // Takes back the function that post_to_main allocated, so it is freed after its single run, even
  // if it throws.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  return G_SOURCE_REMOVE;
}

// Tracks one open sheet from show to the dialog's destruction. Both signal handlers share it:
// sheet_response reads it, and sheet_destroyed frees it.
struct SheetCall {
  std::function<void(int)> ended;
  int escape_response = SHEET_DISMISSED;
  // Makes sure that ended runs once, although a normal answer passes through both the response and
  // the destroy handler.
  bool answered = false;
};

// Reports the answer, then destroys the dialog, which emits "destroy" and so frees the record in
// sheet_destroyed. The record must not be touched after that call.
void sheet_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<SheetCall*>(data);
  if (!call->answered) {
    call->answered = true;
    int answer = response;
    // GTK sends DELETE_EVENT for Escape and for the window's close button; these are no button
    // ids, so they are swapped for the answer chosen in show.
    if (response == GTK_RESPONSE_DELETE_EVENT || response == GTK_RESPONSE_NONE) {
      answer = call->escape_response;
    }
    call->ended(answer);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Final owner of the record. A dialog that goes away without a response, for instance because its
// parent window was destroyed, still reports SHEET_DISMISSED, so whoever waits for the sheet gets
// an answer.
void sheet_destroyed(GtkWidget*, gpointer data) {
  std::unique_ptr<SheetCall> call(static_cast<SheetCall*>(data));
  if (!call->answered) {
    call->answered = true;
    call->ended(SHEET_DISMISSED);
  }
}

struct CookieCall {
  std::function<void()> stored;
};

void cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieCall> call(static_cast<CookieCall*>(data));
  GError* error = nullptr;
  const gboolean ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "Tavrin: the session cookie could not be stored: %s\n", error->message);
    g_error_free(error);
  }
  // On failure the callback is dropped without being run, so work that depends on the cookie does
  // not start without it.
  if (ok) {
    call->stored();
  }
}

// The view has no address before its first load; the result is then empty, as it is when origin_of
// finds no origin.
std::optional<Origin> page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr ? origin_of(uri) : std::nullopt;
}

// A dialog the delegate answers while the signal runs is answered in place; one that waits
// for a sheet keeps a reference to the dialog, which closing it later gives back.
struct DialogAnswer {
  WebKitScriptDialog* dialog;
  bool in_signal = true;
  bool answered = false;
};

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* delegate = static_cast<TavrinDelegate*>(data);
  // WebKitGTK names no frame for a dialog: the page's origin stands for it, and the
  // navigation policy keeps every frame within the backend's origin.
  const std::optional<Origin> origin = page_origin(view);
  const std::string message = webkit_script_dialog_get_message(dialog);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_CONFIRM && type != WEBKIT_SCRIPT_DIALOG_ALERT) {
    return FALSE;  // prompts and the leave-page question keep WebKit's own handling
  }
  // Shared because the callback handed to the delegate may outlive this handler, and both sides
  // have to see the same two flags.
  auto answer = std::make_shared<DialogAnswer>(DialogAnswer{dialog});
  // Records the answer for both timings. During the signal it just sets the result, and WebKit
  // closes the dialog once the handler returns. Later on it also has to close the dialog itself,
  // which lets the waiting page script continue. Alerts pass an empty optional because they have
  // no result to set.
  auto finish = [answer](std::optional<bool> confirmed) {
    if (confirmed) {
      webkit_script_dialog_confirm_set_confirmed(answer->dialog, *confirmed ? TRUE : FALSE);
    }
    answer->answered = true;
    if (!answer->in_signal) {
      webkit_script_dialog_close(answer->dialog);
    }
  };
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    delegate->run_confirm(origin, message, [finish](bool confirmed) { finish(confirmed); });
  } else {
    delegate->run_alert(origin, message, [finish] { finish(std::nullopt); });
  }
  // Set after the delegate call, so an answer given inside that call counts as immediate. If there
  // is none yet, the reference taken below keeps the dialog alive past the handler; without it
  // WebKit would close the dialog on return.
  answer->in_signal = false;
  if (!answer->answered) {
    webkit_script_dialog_ref(dialog);
  }
  return TRUE;
}

// Returning nullptr tells WebKit that no new view is made, so a page cannot open a second window
// here. The delegate receives the requested address, or an empty optional when it is missing or
// blank, and decides what happens with it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* delegate = static_cast<TavrinDelegate*>(data);
  std::optional<std::string> url;
  if (WebKitURIRequest* request = webkit_navigation_action_get_request(action); request != nullptr) {
    if (const char* uri = webkit_uri_request_get_uri(request); uri != nullptr && uri[0] != '\0') {
      url = uri;
    }
  }
  delegate->create_web_view(url);
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;  // new windows go to "create"; responses keep their default
  }
  auto* delegate = static_cast<TavrinDelegate*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // FALSE leaves the decision to WebKit's default, which lets the navigation go ahead. A request
  // without an address never reaches the delegate and is ignored like a refused one.
  if (uri != nullptr && delegate->decide_navigation(uri, link)) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  static_cast<TavrinDelegate*>(data)->web_content_process_terminated();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing the last window quits; the quit sequence takes the window off the screen.
  if (TavrinDelegate::should_terminate_after_last_window_closed()) {
    static_cast<GtkShell*>(data)->request_quit();
  }
  // TRUE stops GTK's default handling, which would destroy the window while the delegate may still
  // need it during the quit.
  return TRUE;
}

// GLib runs this from the main loop and not in signal context, so ordinary code may be called. The
// source stays installed: a repeated signal asks again, and the id in signal_sources_ remains
// valid for the destructor.
gboolean on_quit_signal(gpointer data) {
  static_cast<GtkShell*>(data)->request_quit();
  return G_SOURCE_CONTINUE;
}

unsigned modifier_bits(guint state) {
  unsigned bits = 0;
  if ((state & GDK_CONTROL_MASK) != 0) bits |= MOD_CONTROL;
  if ((state & GDK_SHIFT_MASK) != 0) bits |= MOD_SHIFT;
  if ((state & GDK_MOD1_MASK) != 0) bits |= MOD_ALT;
  if ((state & GDK_SUPER_MASK) != 0) bits |= MOD_SUPER;
  if ((state & GDK_LOCK_MASK) != 0) bits |= MOD_CAPS_LOCK;
  // Modifiers without a bit of their own are folded into MOD_OTHER, so a shortcut lookup can tell
  // them from a plain combination. GDK_MOD2_MASK is left out; X11 usually puts Num Lock there, and
  // an active Num Lock then changes nothing.
  if ((state & (GDK_HYPER_MASK | GDK_META_MASK | GDK_MOD3_MASK | GDK_MOD4_MASK | GDK_MOD5_MASK)) != 0) {
    bits |= MOD_OTHER;
  }
  return bits;
}

// TRUE ends the event here, so the menu accelerator on the same key does not run the action a
// second time. FALSE passes the key on to the accelerators and the page.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  // Before the menus and the web view: the editing keys reach the page's own editing.
  const guint32 character = gdk_keyval_to_unicode(gdk_keyval_to_lower(event->keyval));
  // Zero means that the key has no character, such as an arrow key. Values above 0x7F would not
  // fit the one-byte string built next.
  if (character == 0 || character > 0x7F) {
    return FALSE;
  }
  const std::string text(1, static_cast<char>(character));
  const std::optional<EditAction> action = edit_action_for_key(modifier_bits(event->state), text);
  if (!action) {
    return FALSE;
  }
  return static_cast<GtkShell*>(data)->send_edit_action(static_cast<int>(*action)) ? TRUE : FALSE;
}

// Data of one menu entry. Each entry owns its copy, which free_menu_action deletes when GLib drops
// the signal connection.
struct MenuAction {
  GtkShell* shell;
  int action;  // an EditAction, or -1 for Quit, -2 for Reload
  TavrinDelegate* delegate;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuAction*>(data);
  if (item->action == -1) {
    item->shell->request_quit();
  } else if (item->action == -2) {
    item->delegate->reload_interface();
  } else {
    item->shell->send_edit_action(item->action);
  }
}

void free_menu_action(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }

gboolean on_load_timeout(gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  // The timer is not cancelled when a load finishes, so it may fire on a page that is already
  // complete; that page is left alone.
  if (webkit_web_view_is_loading(view)) {
    webkit_web_view_stop_loading(view);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// GlibTimerFactory

std::unique_ptr<RepeatingTimer> GlibTimerFactory::schedule(double interval_seconds, std::function<void()> fire) {
  return std::make_unique<GlibTimer>(interval_seconds, std::move(fire));
}

// SoupReadyProbe

SoupReadyProbe::SoupReadyProbe() : session_(soup_session_new()) {
  // Loopback only: no proxy may stand between the application and its backend.
  soup_session_set_proxy_resolver(session_, nullptr);
}

SoupReadyProbe::~SoupReadyProbe() {
  // Aborting cancels the requests still under way before the session's reference is given up.
  soup_session_abort(session_);
  g_object_unref(session_);
}

// Sends one GET with a single extra header and reports through done on the main loop. The time-out
// covers the wait for the response: 0.4 s becomes a 400 ms timer.
void SoupReadyProbe::get(const std::string& url, const std::string& header, const std::string& value,
                         double timeout_seconds, std::function<void(std::optional<int>)> done) {
  SoupMessage* message = soup_message_new("GET", url.c_str());
  // libsoup returns null for an address it cannot parse. In that case done runs before get
  // returns, so callers must be ready for an immediate answer.
  if (message == nullptr) {
    done(std::nullopt);
    return;
  }
  soup_message_headers_replace(soup_message_get_request_headers(message), header.c_str(), value.c_str());
  auto* call = new ProbeCall;
  call->message = message;
  call->cancellable = g_cancellable_new();
  call->done = std::move(done);
  // The timer and the request share the record. The timer merely cancels, so the record has one
  // place where it is freed, probe_finished.
  call->timeout = g_timeout_add(static_cast<guint>(timeout_seconds * 1000.0 + 0.5), probe_timed_out, call);
  soup_session_send_async(session_, message, G_PRIORITY_DEFAULT, call->cancellable, probe_finished, call);
}

// DesktopBrowserLauncher

void DesktopBrowserLauncher::open(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "Tavrin: no browser opened the address: %s\n", error != nullptr ? error->message : "");
    if (error != nullptr) {
      g_error_free(error);
    }
  }
}

// GtkShell

GtkShell::~GtkShell() {
  // These sources carry a pointer to the shell, so they have to go before it does.
  for (unsigned& source : signal_sources_) {
    if (source != 0) {
      g_source_remove(source);
    }
  }
  if (load_timeout_ != 0) {
    g_source_remove(load_timeout_);
  }
  if (window_ != nullptr) {
    // The menu bar and the web view are children of the window and are destroyed with it.
    gtk_widget_destroy(window_);
  }
}

// Needs window_ and delegate_ to be set already: the accelerator group is attached to the window,
// and each entry copies the delegate pointer. The finished bar is left in menu_bar_, which
// finish_launching packs into the window.
void GtkShell::build_menus() {
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators);
  menu_bar_ = gtk_menu_bar_new();
  struct Item {
    const char* title;
    int action;
    guint key;
  };
  struct Menu {
    const char* title;
    std::vector<Item> items;
  };
  const std::vector<Menu> menus = {
      {"Tavrin", {{QUIT_ITEM.data(), -1, GDK_KEY_q}}},
      {"Edit",
       {{"Copy", static_cast<int>(EditAction::copy), GDK_KEY_c},
        {"Paste", static_cast<int>(EditAction::paste), GDK_KEY_v},
        {"Cut", static_cast<int>(EditAction::cut), GDK_KEY_x},
        {"Select All", static_cast<int>(EditAction::select_all), GDK_KEY_a}}},
      {"View", {{"Reload Interface", -2, GDK_KEY_r}}},
  };
  for (const Menu& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(menu.title);
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators);
    for (const Item& item : menu.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.title);
      // The entry's shortcut is Control plus the listed key, and the "activate" it triggers is the
      // same signal as a click, so both take the path through on_menu_item.
      gtk_widget_add_accelerator(entry, "activate", accelerators, item.key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
      g_signal_connect_data(entry, "activate", G_CALLBACK(on_menu_item), new MenuAction{this, item.action, delegate_},
                            free_menu_action, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), entry);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_bar_), top);
  }
  // The window and the submenus hold their own references, so the one from creation can be given
  // back.
  g_object_unref(accelerators);
}

// Order matters here: delegate_ is stored first because the menus and signal handlers copy it, and
// the delegate's launch comes last because it may use the window, the web view or a quit request
// straight away.
void GtkShell::finish_launching(TavrinDelegate& delegate) {
  delegate_ = &delegate;
  // The window, its menus and the key handler.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), WINDOW_TITLE.data());
  gtk_window_set_default_size(GTK_WINDOW(window_), WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry limits{};
  limits.min_width = WINDOW_MIN_WIDTH;
  limits.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  build_menus();
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);

  // The web view: sounds without a gesture, no context menu in any frame.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* blocker =
      webkit_user_script_new(CONTEXT_MENU_BLOCKER.data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, blocker);
  webkit_user_script_unref(blocker);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The policies and the content manager are passed as construction properties, so the blocker
  // script is in place before the first document loads.
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "website-policies",
                                           policies, nullptr));
  g_object_unref(policies);
  g_object_unref(content);
  webkit_settings_set_media_playback_requires_user_gesture(webkit_web_view_get_settings(web_view_), FALSE);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), delegate_);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), delegate_);
  g_signal_connect(web_view_, "script-dialog", G_CALLBACK(on_script_dialog), delegate_);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), delegate_);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(column), menu_bar_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(web_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);

  // The desktop asking the program to end is a quit request like the menu's.
  signal_sources_[0] = g_unix_signal_add(SIGTERM, on_quit_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, on_quit_signal, this);
  signal_sources_[2] = g_unix_signal_add(SIGHUP, on_quit_signal, this);

  gtk_widget_show_all(window_);
  // send_edit_action goes to the focused widget, so giving the page the focus makes the editing
  // keys work without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  gtk_window_present(GTK_WINDOW(window_));

  delegate.did_finish_launching();
}

// Asks the delegate whether the program may end. On any reply other than now, nothing happens here
// and the delegate ends the wait through reply_to_terminate. Requests before launch or after
// finish are ignored.
void GtkShell::request_quit() {
  if (delegate_ == nullptr || finished_) {
    return;
  }
  if (delegate_->should_terminate() == TerminateReply::now) {
    finish();
  }
}

void GtkShell::finish() {
  if (finished_) {
    return;
  }
  finished_ = true;
  // During launch there is no main loop to stop, and gtk_main_quit must not be called then.
  // finished_ alone records the decision, and main checks it before entering the loop.
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

bool GtkShell::send_edit_action(int action) {
  GtkWidget* focus = window_ != nullptr ? gtk_window_get_focus(GTK_WINDOW(window_)) : nullptr;
  if (focus == nullptr) {
    return false;
  }
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    // Indexed directly by the action number, so the order has to match the values of EditAction.
    // The menu's negative codes for Quit and Reload must not get here.
    static const char* const COMMANDS[] = {WEBKIT_EDITING_COMMAND_COPY, WEBKIT_EDITING_COMMAND_PASTE,
                                           WEBKIT_EDITING_COMMAND_CUT, WEBKIT_EDITING_COMMAND_SELECT_ALL};
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), COMMANDS[action]);
    return true;
  }
  if (GTK_IS_EDITABLE(focus)) {
    GtkEditable* editable = GTK_EDITABLE(focus);
    switch (static_cast<EditAction>(action)) {
      case EditAction::copy: gtk_editable_copy_clipboard(editable); break;
      case EditAction::paste: gtk_editable_paste_clipboard(editable); break;
      case EditAction::cut: gtk_editable_cut_clipboard(editable); break;
      // An end position of -1 means the end of the text.
      case EditAction::select_all: gtk_editable_select_region(editable, 0, -1); break;
    }
    return true;
  }
  return false;
}

void GtkShell::load_html(const std::string& html) { webkit_web_view_load_html(web_view_, html.c_str(), nullptr); }

// Starts the load and gives it a deadline; when that passes, on_load_timeout stops the load if it
// is still running.
void GtkShell::load_url(const std::string& url, double timeout_seconds) {
  webkit_web_view_load_uri(web_view_, url.c_str());
  if (load_timeout_ != 0) {
    // A new load replaces the old deadline. With 60 s each, a second load started after 50 s would
    // otherwise be stopped after 10 s by the first timer.
    g_source_remove(load_timeout_);
  }
  load_timeout_ = g_timeout_add(static_cast<guint>(timeout_seconds * 1000.0), [](gpointer self) -> gboolean {
    auto* shell = static_cast<GtkShell*>(self);
    // The source removes itself on return, so its id is cleared before load_url or the destructor
    // could try to remove it.
    shell->load_timeout_ = 0;
    return on_load_timeout(shell->web_view_);
  }, this);
}

void GtkShell::stop_loading() { webkit_web_view_stop_loading(web_view_); }

void GtkShell::reload() {
  // The dashboard is loaded again by address: WebKitGTK's reload after a content crash is not
  // a same-site navigation, and the session cookie (SameSite Strict) would stay behind.
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (uri != nullptr && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) {
    webkit_web_view_load_uri(web_view_, uri);
  } else {
    webkit_web_view_reload(web_view_);
  }
}

void GtkShell::hide_window() { gtk_widget_hide(window_); }

void GtkShell::store_cookie(const SessionCookie& cookie, std::function<void()> stored) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(web_view_));
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data);
  // A maximum age of -1 makes it a session cookie without an expiry date.
  SoupCookie* made = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                     cookie.path.c_str(), -1);
  soup_cookie_set_http_only(made, cookie.http_only ? TRUE : FALSE);
  // Anything other than the exact texts "Strict" and "Lax" is treated as no same-site restriction.
  soup_cookie_set_same_site_policy(made, cookie.same_site == "Strict" ? SOUP_SAME_SITE_POLICY_STRICT
                                         : cookie.same_site == "Lax"  ? SOUP_SAME_SITE_POLICY_LAX
                                                                      : SOUP_SAME_SITE_POLICY_NONE);
  webkit_cookie_manager_add_cookie(cookies, made, nullptr, cookie_added, new CookieCall{std::move(stored)});
  soup_cookie_free(made);
}

// Returns at once; the answer comes later through ended. Button i answers FIRST_BUTTON + i, so
// with escape_button 1 the Escape key gives FIRST_BUTTON + 1, the same as a click on the second
// button. A negative escape_button gives SHEET_DISMISSED.
void GtkShell::show(const SheetSpec& sheet, std::function<void(int)> ended) {
  // The texts go in as "%s" arguments, because a message from a page may contain percent signs
  // that would otherwise be read as format directives.
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      sheet.style == SheetStyle::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      sheet.message_text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", sheet.informative_text.c_str());
  for (size_t i = 0; i < sheet.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), sheet.buttons[i].c_str(), FIRST_BUTTON + static_cast<int>(i));
  }
  if (!sheet.buttons.empty()) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), FIRST_BUTTON);
  }
  auto* call = new SheetCall;
  call->ended = std::move(ended);
  // Escape closes the dialog; it answers as the button it stands for.
  call->escape_response = sheet.escape_button >= 0 ? FIRST_BUTTON + sheet.escape_button : SHEET_DISMISSED;
  g_signal_connect(dialog, "response", G_CALLBACK(sheet_response), call);
  g_signal_connect(dialog, "destroy", G_CALLBACK(sheet_destroyed), call);
  gtk_widget_show_all(dialog);
}

// The late answer to request_quit. A refusal leaves finished_ unset, so a later quit request asks
// the delegate again.
void GtkShell::reply_to_terminate(bool may_terminate) {
  if (may_terminate) {
    finish();
  }
}

void GtkShell::post_to_main(std::function<void()> work) {
  // g_idle_add may be called from other threads; the work then runs on the main loop, when no
  // events of higher priority are waiting.
  g_idle_add(run_posted, new std::function<void()>(std::move(work)));
}

}  // namespace tavrin::shell
