// A real WebKitGTK window with the real context and command table, under the
// display the wrapper script provides (Xvfb). It loads the embedded page,
// drives the invoke channel from the page, checks the window, saves a
// snapshot and closes the window.
//
//   zarvik_window_test <artifacts-dir>   (run by scripts/test-desktop.sh)
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cairo.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/gtk/gtk_host.hpp"
#include "lib/app_context.hpp"
#include "lib/command_table.hpp"

namespace zarvik {
namespace {

// Where OnSnapshot puts the PNG; main replaces it with the first argument. The default is relative
// to the working directory.
std::string g_artifacts = "artifacts";

// Runs in the page: each step's outcome, as one JSON object.
constexpr const char* kPageScript = R"JS(
  const ipc = window.__ZARVIK_IPC__;
  const out = {};
  const settle = (p) => p.then((v) => 'resolved:' + v, (e) => 'rejected:' + e);
  // React renders on its own schedule after the module script ran; the
  // footer's support link appears once get_app_info has answered.
  const wait = async (find) => {
    for (let i = 0; i < 100 && !find(); i++) await new Promise((r) => setTimeout(r, 50));
    return find();
  };
  out.heading = (await wait(() => document.querySelector('[data-testid="login-page"] h1')))?.textContent ?? null;
  const support = await wait(() => document.querySelector('.support-line a'));
  out.supportHref = support?.getAttribute('href') ?? null;
  out.supportText = support?.textContent ?? null;
  // A plain mailto: or tel: link navigates the top frame; the host hands it
  // to the opener and the page stays.
  support?.click();
  const tel = document.createElement('a');
  tel.href = 'tel:+861012345';
  document.body.appendChild(tel);
  tel.click();
  tel.remove();
  await new Promise((r) => setTimeout(r, 200));
  out.locationAfterMailto = window.location.href;
  out.greet = await settle(ipc.invoke('greet', { name: 'smoke' }));
  out.unknown = await settle(ipc.invoke('no_such_command', {}));
  out.missing = await settle(ipc.invoke('open_url', {}));
  out.refused = await settle(ipc.invoke('open_url', { url: 'file:///etc/hostname' }));
  out.opened = await settle(ipc.invoke('open_url', { url: 'https://example.com/?token=t' }));
  const info = await ipc.invoke('get_app_info', {});
  out.infoType = typeof info;
  out.infoName = JSON.parse(info).app_name;
  const response = await fetch('/assets/missing-route');
  out.fallbackType = response.headers.get('content-type');
  out.csp = response.headers.get('content-security-policy');
  // The link-click rule: external links with target _blank (or a held Ctrl)
  // go to the opener; the app's own links and other schemes do not.
  const click = (href, target, init) => {
    const a = document.createElement('a');
    a.href = href;
    if (target) a.target = target;
    document.body.appendChild(a);
    const event = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    a.dispatchEvent(event);
    a.remove();
    return event.defaultPrevented;
  };
  out.clicks = [
    click('https://example.com/help', '_blank'),
    click('mailto:help@example.com', null, { ctrlKey: true }),
    click('file:///etc/hostname', '_blank'),
    click('zarvik://localhost/other', '_blank'),
    click('https://example.com/plain', null),
    click('https://example.com/meta', '_blank', { metaKey: true }),
  ];
  await new Promise((r) => setTimeout(r, 200));
  window.location.href = 'file:///etc/hostname';
  await new Promise((r) => setTimeout(r, 300));
  out.locationAfterForeignNavigation = window.location.href;
  out.ipcReplaced = (() => { try { window.__ZARVIK_IPC__ = null; } catch (e) {} return window.__ZARVIK_IPC__ === ipc; })();
  return JSON.stringify(out);
)JS";

// Presses a key in the view through the display server, so the page has
// had a user's interaction (WebKit asks before unloading only then).
void PressKey(WebKitWebView* view) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk_test_widget_send_key(GTK_WIDGET(view), GDK_KEY_Shift_L, static_cast<GdkModifierType>(0));
}

struct PageRun {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  nlohmann::json page;
  std::string page_error;
  std::string title;
  int width = 0, height = 0;
  bool resizable = true;
  int icon_width = 0, icon_height = 0;
  std::string icon_pixels;
  std::string snapshot_error = "not taken";
  std::vector<WindowEventKind> events;
  bool timed_out = false;
  bool driven = false;
  bool reloading = false;
  int reloads = 0;
  int before_unload_prompts = 0;
  // Commands as they reached the native side, and how many had come when
  // the page was reloaded.
  std::mutex commands_mutex;
  std::vector<std::string> commands;
  std::size_t commands_before_reload = 0;
};

gboolean CountBeforeUnloadPrompt(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
  if (n >= 2) {
    auto* dialog = static_cast<WebKitScriptDialog*>(g_value_get_boxed(&values[1]));
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
      ++static_cast<PageRun*>(data)->before_unload_prompts;
  }
  return TRUE;  // stay installed
}

void Close(PageRun* run) {
  if (run->window) gtk_window_close(run->window);
}

void OnSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<PageRun*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    run->snapshot_error = error ? error->message : "no surface";
    if (error) g_error_free(error);
  } else {
    std::filesystem::create_directories(g_artifacts);
    std::string path = (std::filesystem::path(g_artifacts) / "zarvik-webkit-window.png").string();
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    run->snapshot_error = status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status);
    cairo_surface_destroy(surface);
  }
  // Reloading unloads the page: its exit hooks cancel "beforeunload", and
  // the host must leave without a prompt. The next load closes the window.
  PressKey(run->view);
  {
    std::lock_guard lock(run->commands_mutex);
    run->commands_before_reload = run->commands.size();
  }
  run->reloading = true;
  webkit_web_view_reload(run->view);
}

void OnPageScript(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<PageRun*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    run->page_error = error ? error->message : "no value";
    if (error) g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    run->page = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    g_object_unref(value);
  }
  run->title = gtk_window_get_title(run->window);
  gtk_window_get_size(run->window, &run->width, &run->height);
  run->resizable = gtk_window_get_resizable(run->window);
  if (GdkPixbuf* icon = gtk_window_get_icon(run->window)) {
    run->icon_width = gdk_pixbuf_get_width(icon);
    run->icon_height = gdk_pixbuf_get_height(icon);
    run->icon_pixels.assign(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(icon)), gdk_pixbuf_get_byte_length(icon));
  }
  webkit_web_view_get_snapshot(run->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               &OnSnapshot, run);
}

TEST(WebKitWindow, LoadsThePageAndAnswersInvokes) {
  boost::asio::thread_pool tasks(2);
  std::vector<std::string> opened;
  std::mutex opened_mutex;
  CommandDeps deps;
  deps.open_url = [&](const std::string& url) -> Result<void> {
    std::lock_guard lock(opened_mutex);
    opened.push_back(url);
    return {};
  };
  Dispatcher dispatcher(BuildCommandTable(deps), tasks.get_executor());

  PageRun run;
  GtkWebviewHost host;
  host.SetUrlOpener(deps.open_url);
  host.SetInvokeHandler([&](InvokeRequest request, InvokeResponder respond) {
    {
      std::lock_guard lock(run.commands_mutex);
      run.commands.push_back(request.command);
    }
    return dispatcher.Dispatch(request.command, std::move(request.args), std::move(respond));
  });
  host.SetWindowEventHandler([&](const WindowEvent& e) {
    if (e.label == "main" && (e.kind == WindowEventKind::kCloseRequested || e.kind == WindowEventKind::kDestroyed))
      run.events.push_back(e.kind);
  });
  host.SetPageLoadedHook([&](WebKitWebView* view, GtkWindow* window) {
    if (run.reloading) {
      // The reload after the run: give the new page a moment to start, then close.
      ++run.reloads;
      g_timeout_add(500, [](gpointer data) -> gboolean { Close(static_cast<PageRun*>(data)); return G_SOURCE_REMOVE; },
                    &run);
      return;
    }
    if (run.driven) return;  // the page's own navigation attempt must not restart the run
    run.driven = true;
    g_signal_add_emission_hook(g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), 0, &CountBeforeUnloadPrompt,
                               &run, nullptr);
    run.view = view;
    run.window = window;
    webkit_web_view_call_async_javascript_function(view, kPageScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   &OnPageScript, &run);
  });
  guint deadline = g_timeout_add_seconds(
      40,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<PageRun*>(data);
        r->timed_out = true;
        Close(r);
        return G_SOURCE_REMOVE;
      },
      &run);

  AppContext context = BuildAppContext();
  Result<void> ran = host.Run(context);
  ASSERT_TRUE(ran.ok()) << ran.error();
  if (!run.timed_out) g_source_remove(deadline);
  tasks.join();

  ASSERT_FALSE(run.timed_out) << "the page never finished";
  ASSERT_EQ(run.page_error, "");
  ASSERT_TRUE(run.page.is_object()) << run.page.dump();
  const nlohmann::json& p = run.page;
  EXPECT_EQ(p["heading"], "Zarvik加速器");
  // get_app_info's reply, shown in the sign-in page's footer.
  EXPECT_EQ(p["supportHref"], "mailto:" + DefaultSupportContacts().email);
  EXPECT_EQ(p["supportText"], DefaultSupportContacts().email);
  EXPECT_EQ(p["locationAfterMailto"], "zarvik://localhost/index.html");
  EXPECT_EQ(p["greet"], "resolved:Hello, smoke! You've been greeted from the native side!");
  EXPECT_EQ(p["unknown"], "rejected:Command no_such_command not found");
  EXPECT_EQ(p["missing"], "rejected:invalid args `url` for command `open_url`: command open_url missing required key url");
  EXPECT_EQ(p["refused"], "rejected:Failed to open URL: scheme `file` is not allowed");
  EXPECT_EQ(p["opened"], "resolved:URL opened");
  EXPECT_EQ(p["infoType"], "string");
  EXPECT_EQ(p["infoName"], "Zarvik加速器");
  EXPECT_EQ(p["fallbackType"], "text/html");
  EXPECT_EQ(p["csp"], context.security.content_security_policy);
  EXPECT_EQ(p["locationAfterForeignNavigation"], "zarvik://localhost/index.html");
  EXPECT_EQ(p["ipcReplaced"], true);
  EXPECT_EQ(p["clicks"], nlohmann::json::parse("[true, true, false, false, false, false]"));
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/?token=t", "https://example.com/help",
                                               "mailto:help@example.com", "mailto:" + DefaultSupportContacts().email,
                                               "tel:+861012345"}));

  // The sign-in page's start-up calls reached the native side in order; a
  // mailto: click did not unload the page; the reload ran both exit hooks
  // and was not held up by a prompt.
  ASSERT_GE(run.commands.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(run.commands.begin(), run.commands.begin() + 4),
            (std::vector<std::string>{"get_app_info", "get_verification_code", "check_version", "get_verification_code"}));
  auto cleanups = [&](auto from, auto to) { return std::count(from, to, std::string("cleanup_on_exit")); };
  const auto reload_at = run.commands.begin() + static_cast<std::ptrdiff_t>(run.commands_before_reload);
  EXPECT_EQ(cleanups(run.commands.begin(), reload_at), 0);
  EXPECT_EQ(cleanups(reload_at, run.commands.end()), 2);
  EXPECT_EQ(run.reloads, 1);
  EXPECT_EQ(run.before_unload_prompts, 1);

  EXPECT_EQ(run.title, "Zarvik加速器");
  EXPECT_EQ(run.width, 400);
  EXPECT_EQ(run.height, 700);
  EXPECT_FALSE(run.resizable);
  // The window carries the application icon, the 32 x 32 image.
  EXPECT_EQ(run.icon_width, 32);
  EXPECT_EQ(run.icon_height, 32);
  ASSERT_EQ(run.icon_pixels.size(), 4096u);
  EXPECT_EQ(run.icon_pixels, std::string(reinterpret_cast<const char*>(context.icon.rgba), context.icon.size));
  EXPECT_EQ(run.snapshot_error, "");
  EXPECT_EQ(run.events, (std::vector<WindowEventKind>{WindowEventKind::kCloseRequested, WindowEventKind::kDestroyed}));
}

}  // namespace
}  // namespace zarvik

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The backend commands of the sign-in page fail at once on a closed local
  // port instead of waiting on the network.
  setenv("ZARVIK_BACKEND_URL", "https://127.0.0.1:1", 1);
  if (argc > 1) zarvik::g_artifacts = argv[1];
  return RUN_ALL_TESTS();
}
