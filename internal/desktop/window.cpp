#include "desktop/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "base/error.h"
#include "desktop/bridge.h"
#include "desktop/fit.h"
#include "desktop/icon.h"
#include "desktop/instance.h"
#include "desktop/pickers.h"
#include "sys/window.h"

namespace cuebolt::desktop {

namespace {

// Picks the page asked for and that wait for their turn; more than this are
// answered empty at once.
constexpr size_t kMaxQueuedPicks = 4;

// A page that could not be reached (the node not answering yet, or restarting) is
// tried again after this, then after twice as long each time, up to the cap.
constexpr guint kFirstRetryMs = 500;
constexpr guint kMaxRetryMs = 4000;

struct Window {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitSecurityOrigin* origin = nullptr;  // of the url the window was started with
  std::deque<std::string> picks;
  bool picking = false;
  bool closed = false;         // the window is gone; a dialog still open answers nobody
  std::string failedUri;       // the page whose load failed last; empty once one loads
  bool loadFailed = false;     // the load under way failed
  bool errorPageNext = false;  // WebKit loads its error page after a failed load
  std::string retryUri;        // the page the retry timer loads
  guint retryTimer = 0;
  guint retryMs = kFirstRetryMs;

  ~Window() {
    if (retryTimer) g_source_remove(retryTimer);
    if (view) g_object_unref(view);
    if (origin) webkit_security_origin_unref(origin);
  }

  // Whether `uri` belongs to the page's own origin.
  bool ownOrigin(const char* uri) const {
    if (!origin || !uri) return false;
    WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(uri);
    if (!o) return false;
    bool same = g_strcmp0(webkit_security_origin_get_protocol(o), webkit_security_origin_get_protocol(origin)) == 0 &&
                g_strcmp0(webkit_security_origin_get_host(o), webkit_security_origin_get_host(origin)) == 0 &&
                webkit_security_origin_get_port(o) == webkit_security_origin_get_port(origin);
    webkit_security_origin_unref(o);
    return same;
  }

  bool showsOwnPage() const { return !closed && ownOrigin(webkit_web_view_get_uri(view)); }

  void answer(const std::vector<std::string>& paths) {
    // The page may have changed while the dialog was open; what was chosen goes
    // only to a page of the window's own origin.
    if (!showsOwnPage()) return;
    std::string js = pickedScript(paths);
    webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  void schedule() {
    if (closed || picking || picks.empty()) return;
    picking = true;
    g_idle_add(&Window::runPick, this);
  }

  static gboolean runPick(gpointer data) {
    auto* self = static_cast<Window*>(data);
    std::string mode = std::move(self->picks.front());
    self->picks.pop_front();
    std::vector<std::string> paths;
    if (self->showsOwnPage()) {
      if (pickKind(mode) == PickKind::Folder) {
        std::string p = pickFolder(self->window);
        if (!p.empty()) paths.push_back(std::move(p));
      } else {
        paths = pickFiles(self->window);
      }
    }
    self->answer(paths);
    self->picking = false;
    self->schedule();
    return G_SOURCE_REMOVE;
  }

  // A call of __nativeCbtPick. It only queues the dialog, so the page's call has
  // returned before anything opens.
  static void onPickMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (!self->showsOwnPage()) return;
    if (self->picks.size() >= kMaxQueuedPicks) {
      self->answer({});
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* s = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    self->picks.emplace_back(s ? s : "");
    g_free(s);
    self->schedule();
  }

  // Documents of other origins are never loaded, in the page or in any frame of it;
  // new windows are not opened at all.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // about:blank and about:srcdoc documents take the origin of the page that made them.
    if (self->ownOrigin(uri) || g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0)
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // The page again: the one that failed to load, else the one shown.
  void reload() {
    if (closed) return;
    if (retryTimer) {
      g_source_remove(retryTimer);
      retryTimer = 0;
    }
    if (!failedUri.empty()) webkit_web_view_load_uri(view, failedUri.c_str());
    else webkit_web_view_reload(view);
  }

  static gboolean onRetry(gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->retryTimer = 0;
    if (!self->closed) webkit_web_view_load_uri(self->view, self->retryUri.c_str());
    return G_SOURCE_REMOVE;
  }

  // A page of the window's own origin that could not be loaded is tried again on
  // its own, so the window shows the page once the node answers; the error page
  // stays in view meanwhile. Loads the window stopped itself (another origin, a
  // newer load) are not failures of the page.
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (self->closed || !self->ownOrigin(uri)) return FALSE;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR)
      return FALSE;
    self->failedUri = self->retryUri = uri;
    self->loadFailed = self->errorPageNext = true;
    if (self->retryTimer) g_source_remove(self->retryTimer);
    self->retryTimer = g_timeout_add(self->retryMs, &Window::onRetry, self);
    self->retryMs = std::min(self->retryMs * 2, kMaxRetryMs);
    return FALSE;
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      // The error page that follows a failure is no page of the node: the failure
      // stands until a load of the page itself succeeds.
      if (self->errorPageNext) self->errorPageNext = false;
      else self->loadFailed = false;
    } else if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed) {
      self->failedUri.clear();
      self->retryMs = kFirstRetryMs;
    }
  }

  // F5 and Ctrl+R reload the page, as in a browser; the page does not see them.
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    GdkModifierType mods = static_cast<GdkModifierType>(
        event->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));
    bool f5 = event->keyval == GDK_KEY_F5 && (mods & ~GDK_SHIFT_MASK & ~GDK_CONTROL_MASK) == 0;
    bool ctrlR = (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R) &&
                 (mods & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK;
    if (!f5 && !ctrlR) return FALSE;
    self->reload();
    return TRUE;
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    static_cast<Window*>(data)->closed = true;
    gtk_main_quit();
  }

  void message(const std::string& m) {
    if (closed) return;
    if (m == "close") {
      // The window goes, with any file dialog still open on it: a close as the
      // user's would be ignored by GTK while a modal dialog is up, and the node
      // that asks is on its way out.
      gtk_widget_destroy(GTK_WIDGET(window));
    } else if (m + "\n" == kRaiseMessage) {
      gtk_window_deiconify(window);
      gtk_window_present(window);
    }
  }
};

void placeWindow(GtkWindow* w, const Rect& size) {
  gtk_window_set_default_size(w, size.width, size.height);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle a{};
  gdk_monitor_get_workarea(monitor, &a);
  auto r = fitWorkArea(Rect{a.x, a.y, a.width, a.height});
  if (!r) return;
  gtk_window_set_position(w, GTK_WIN_POS_NONE);
  gtk_window_set_default_size(w, r->width, r->height);
  gtk_window_move(w, r->x, r->y);
}

WebKitWebView* makeView(Window& win, const Options& o) {
  WebKitWebsiteDataManager* data =
      o.dataDir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", o.dataDir.c_str(), "base-cache-directory",
                                            (o.dataDir + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string channel(kPickChannel);
  g_signal_connect(content, ("script-message-received::" + channel).c_str(), G_CALLBACK(&Window::onPickMessage),
                   &win);
  webkit_user_content_manager_register_script_message_handler(content, channel.c_str());
  if (win.origin) {
    char* origin = webkit_security_origin_to_string(win.origin);
    std::string js = bridgeScript(origin ? origin : "");
    g_free(origin);
    WebKitUserScript* script =
        webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Window::onDecidePolicy), &win);
  g_signal_connect(view, "load-failed", G_CALLBACK(&Window::onLoadFailed), &win);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Window::onLoadChanged), &win);
  return view;
}

}  // namespace

void run(const Options& o) {
  // The class by which the window is found, in both parts of WM_CLASS; GTK's start
  // sets the class part from the program name, so it is set again after it.
  g_set_prgname(kWindowClass);
  if (!gtk_init_check(nullptr, nullptr)) throw Error(kNoWindowText);
  gdk_set_program_class(kWindowClass);

  std::string socket = sys::windowSocketPath();
  if (!socket.empty() && sys::sendWindowMessage(kRaiseMessage)) {
    if (o.onReady) o.onReady();
    return;
  }

  Window win;
  if (!o.url.empty()) win.origin = webkit_security_origin_new_for_uri(o.url.c_str());
  // No socket (no runtime folder, or another program holds it): no guard, the
  // window opens all the same.
  auto server = InstanceServer::listen(socket, [&win](const std::string& m) { win.message(m); });

  win.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(win.window, o.title.empty() ? kWindowTitle : o.title.c_str());
  setWindowIcon(win.window);
  placeWindow(win.window, startSize(o.width, o.height));
  g_signal_connect(win.window, "destroy", G_CALLBACK(&Window::onDestroy), &win);
  g_signal_connect(win.window, "key-press-event", G_CALLBACK(&Window::onKeyPress), &win);

  // Held beyond the window's end: a dialog still open when the window closes
  // returns into code that looks at the view.
  win.view = WEBKIT_WEB_VIEW(g_object_ref_sink(makeView(win, o)));
  gtk_container_add(GTK_CONTAINER(win.window), GTK_WIDGET(win.view));
  gtk_widget_show_all(GTK_WIDGET(win.window));
  gtk_widget_grab_focus(GTK_WIDGET(win.view));
  gtk_window_present(win.window);

  webkit_web_view_load_uri(win.view, o.url.c_str());
  if (o.onReady) o.onReady();
  gtk_main();
  // The window and its view are gone with the destroy that ended the loop.
}

}  // namespace cuebolt::desktop
