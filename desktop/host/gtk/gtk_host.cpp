#include "host/gtk/gtk_host.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <memory>
#include <string>

#include "lib/app_commands.hpp"
#include "lib/dispatcher.hpp"

namespace zarvik {

namespace {

// Injected into the app's own top frame before the page's scripts: the
// invoke bridge the interface's typed client calls, and the link-click rule
// that sends external links to the system's handler.
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.zarvik) return;
  const channel = handlers.zarvik;
  const invoke = (cmd, args) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const message = bytes ? { cmd: String(cmd), bytes: true }
                          : { cmd: String(cmd), args: args === undefined ? {} : args };
    return channel.postMessage(message).then((raw) => {
      const reply = JSON.parse(raw);
      if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
      return reply.ok;
    });
  };
  Object.defineProperty(window, '__ZARVIK_IPC__', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
  const external = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((el) => el instanceof Node && el.nodeName.toUpperCase() === 'A');
    if (!a || !a.href || !(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (url.origin === window.location.origin || !external.includes(url.protocol)) return;
    e.preventDefault();
    handlers.zarvikOpenLink.postMessage(url.href).catch(() => {});
  }, true);
})();)JS";

bool IsMailOrPhone(const char* uri) {
  std::string_view u = uri ? uri : "";
  auto has_scheme = [&](std::string_view scheme) {
    return u.size() > scheme.size() && g_ascii_strncasecmp(u.data(), scheme.data(), scheme.size()) == 0;
  };
  return has_scheme("mailto:") || has_scheme("tel:");
}

bool IsAppUri(const char* uri) {
  std::string_view u = uri ? uri : "";
  std::string origin = std::string(kAppOrigin) + "/";
  return u.starts_with(origin) || u == kAppOrigin;
}

std::string ReplyEnvelope(const Result<std::string>& result) { return ReplyEnvelopeText(result); }

// Holds the page's reply slot until the command answers.
struct PendingReply {
  // WebKit's reply object is referenced here and released in the destructor, which lets the answer
  // come after the signal handler has returned. A copy would release it twice, hence the deleted
  // operations.
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
  std::string text;
};

// Reply values are serialised back to the page, so they are made in a
// context of our own: the message's context only lives while its signal
// handler runs. Event-loop thread only.
JSCContext* ReplyContext() {
  static JSCContext* context = jsc_context_new();
  return context;
}

void ReturnText(WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* value = jsc_value_new_string(ReplyContext(), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

struct GtkWebviewHost::State {
  InvokeHandler invoke;
  WindowEventHandler window_event;
  UrlOpener open_link;
  PageLoadedHook page_loaded;
  const AppContext* context = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  int open_windows = 0;
  bool automation = false;

  // Reads the label through `context`, so it may be called only while Run is active.
  void Emit(WindowEventKind kind) {
    if (window_event) window_event(WindowEvent{context->window.label, kind});
  }

  // Judges the page by the view's address at the moment of the call; after the window is destroyed
  // it is false.
  bool FromAppPage() const { return view != nullptr && IsAppUri(webkit_web_view_get_uri(view)); }

  void OpenLink(const char* url) const {
    if (!open_link) return;
    if (Result<void> opened = open_link(url); !opened)
      std::fprintf(stderr, "Failed to open URL: %s\n", opened.error().c_str());
  }

  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<State*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedFile> file;
    if (IsAppUri(uri)) file = self->context->assets.Serve(UriPath(uri));
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file for %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::size_t size = file->body.size();
    // The stream is read after this function returns, so the bytes move to the heap; the GBytes
    // deletes the string when its last reference goes.
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->context->security.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean OnInvoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* self = static_cast<State*>(data);
    // Only the app's own page may call commands; navigation elsewhere is
    // refused, and this also covers a page that got there regardless.
    if (!self->FromAppPage()) {
      ReturnText(reply, ReplyEnvelope(Fail("invoke refused: the page is not the app's own")));
      return TRUE;
    }
    char* raw = jsc_value_to_json(message, 0);
    Result<InvokeRequest> parsed = ParseInvokeMessage(raw ? raw : "");
    g_free(raw);
    if (!parsed) {
      ReturnText(reply, ReplyEnvelope(Fail(parsed.error())));
      return TRUE;
    }
    InvokeRequest request = std::move(parsed).value();

    auto pending = std::make_shared<PendingReply>(reply);
    // Replies may come from any thread; WebKit is touched only on the
    // event-loop thread.
    InvokeResponder respond = [pending](Result<std::string> result) {
      auto* box = new std::shared_ptr<PendingReply>(pending);
      (*box)->text = ReplyEnvelope(result);
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto& r = **static_cast<std::shared_ptr<PendingReply>*>(p);
            ReturnText(r.reply, r.text);
            return G_SOURCE_REMOVE;
          },
          box, [](gpointer p) { delete static_cast<std::shared_ptr<PendingReply>*>(p); });
    };
    std::string name = request.command;
    // Nothing may throw through GLib's C frames.
    try {
      if (!self->invoke || !self->invoke(std::move(request), respond)) respond(Fail(CommandNotFoundText(name)));
    } catch (const std::exception& e) {
      respond(Fail(e.what()));
    }
    return TRUE;
  }

  static gboolean OnOpenLink(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<State*>(data);
    char* url = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    if (url && self->FromAppPage() && IsExternalLink(url) && !IsAppUri(url)) self->OpenLink(url);
    g_free(url);
    ReturnText(reply, "");
    return TRUE;
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<State*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window shows the app's own pages only: no other origin, no new
    // windows, no dropped files. A plain mailto: or tel: link of the app's
    // page goes to the system's handler instead, as link clicks do.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !IsAppUri(uri)) {
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsMailOrPhone(uri) && self->FromAppPage())
        self->OpenLink(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // A page that cancels "beforeunload" (the interface does, to run its exit
  // cleanup) would make WebKit ask the user whether to leave; the host
  // answers "leave" itself so an unload never waits on a prompt.
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }

  // TRUE suppresses the menu, so it appears only with developer tools enabled.
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
    return !static_cast<State*>(data)->context->security.developer_tools;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self->page_loaded) self->page_loaded(view, self->window);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<State*>(data)->Emit(WindowEventKind::kCloseRequested);
    return FALSE;  // let it close
  }

  // Clearing the pointers makes FromAppPage and OnTerminate treat the window as gone. The count
  // goes from 1 to 0 here, which ends gtk_main and lets Run return.
  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->Emit(WindowEventKind::kDestroyed);
    self->view = nullptr;
    self->window = nullptr;
    if (--self->open_windows == 0) gtk_main_quit();
  }

  static gboolean OnFocus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    static_cast<State*>(data)->Emit(event->in ? WindowEventKind::kFocused : WindowEventKind::kUnfocused);
    return FALSE;
  }

  // A WebDriver session (WebKitWebDriver) attached: it drives the one main
  // window's view, which was made for automation.
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<State*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context->package_name.c_str());
    int major = 0, minor = 0, micro = 0;
    std::sscanf(self->context->version.c_str(), "%d.%d.%d", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&State::OnCreateAutomationView), self);
  }

  static WebKitWebView* OnCreateAutomationView(WebKitAutomationSession*, gpointer data) {
    return static_cast<State*>(data)->view;
  }

  static gboolean OnTerminate(gpointer data) {
    // An interrupt or terminate closes the window like the user would, so
    // the close handling runs.
    auto* self = static_cast<State*>(data);
    // GLib delivers the signal through the main loop, so GTK calls are allowed here. Closing
    // raises delete-event and with it OnDelete; a signal after the window is gone does nothing.
    if (self->window) gtk_window_close(self->window);
    return G_SOURCE_CONTINUE;
  }
};

GtkWebviewHost::GtkWebviewHost() : state_(new State) {
  state_->open_link = [this](const std::string& url) { return OpenExternal(url); };
}
GtkWebviewHost::~GtkWebviewHost() { delete state_; }

void GtkWebviewHost::SetInvokeHandler(InvokeHandler handler) { state_->invoke = std::move(handler); }
void GtkWebviewHost::SetWindowEventHandler(WindowEventHandler handler) { state_->window_event = std::move(handler); }
void GtkWebviewHost::SetUrlOpener(UrlOpener opener) { state_->open_link = std::move(opener); }
void GtkWebviewHost::SetPageLoadedHook(PageLoadedHook hook) { state_->page_loaded = std::move(hook); }
void GtkWebviewHost::AllowAutomation() { state_->automation = true; }

Result<void> GtkWebviewHost::OpenExternal(const std::string& url) {
  // GIO finds the default handler for the URL's kind and starts it
  // directly, with the URL as one argument; no shell is involved.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return Fail(text);
  }
  return {};
}

Result<void> GtkWebviewHost::Run(const AppContext& context) {
  State& s = *state_;
  s.context = &context;
  g_set_prgname(context.package_name.c_str());
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Fail("cannot open the display");

  // Local storage persists between starts, in the app's own data folder.
  std::unique_ptr<char, decltype(&g_free)> data_dir(
      g_build_filename(g_get_user_data_dir(), context.identifier.c_str(), nullptr), g_free);
  std::unique_ptr<char, decltype(&g_free)> cache_dir(
      g_build_filename(g_get_user_cache_dir(), context.identifier.c_str(), nullptr), g_free);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web, kAppScheme, &State::OnSchemeRequest, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  if (s.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(&State::OnAutomationStarted), &s);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const gchar* allow[] = {"zarvik://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zarvik", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zarvikOpenLink", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::zarvik", G_CALLBACK(&State::OnInvoke), &s);
  g_signal_connect(content, "script-message-with-reply-received::zarvikOpenLink", G_CALLBACK(&State::OnOpenLink), &s);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                   "is-controlled-by-automation", s.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, context.security.developer_tools);
  webkit_settings_set_enable_javascript(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&State::OnDecidePolicy), &s);
  g_signal_connect(view, "context-menu", G_CALLBACK(&State::OnContextMenu), &s);
  g_signal_connect(view, "script-dialog", G_CALLBACK(&State::OnScriptDialog), &s);
  g_signal_connect(view, "load-changed", G_CALLBACK(&State::OnLoadChanged), &s);

  const WindowConfig& w = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  // The application icon; its pixels live as long as the program.
  const WindowIcon& icon = context.icon;
  if (icon.rgba != nullptr && icon.width > 0 && icon.size == static_cast<std::size_t>(icon.width) * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                 icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  hints.max_width = w.max_width;
  hints.max_height = w.max_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  // A window that cannot be resized takes its content's size request, so the
  // view asks for exactly the inner size.
  if (!w.resizable) gtk_widget_set_size_request(GTK_WIDGET(view), w.width, w.height);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&State::OnDelete), &s);
  g_signal_connect(window, "destroy", G_CALLBACK(&State::OnDestroy), &s);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&State::OnFocus), &s);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&State::OnFocus), &s);
  s.view = view;
  s.window = GTK_WINDOW(window);
  s.open_windows = 1;

  guint sigint = g_unix_signal_add(SIGINT, &State::OnTerminate, &s);
  guint sigterm = g_unix_signal_add(SIGTERM, &State::OnTerminate, &s);

  std::string start = std::string(kAppOrigin) + w.start_path;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
  gtk_main();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  g_object_unref(web);
  s.context = nullptr;
  return {};
}

std::unique_ptr<WebviewHost> CreatePlatformHost() { return std::make_unique<GtkWebviewHost>(); }

}  // namespace zarvik
