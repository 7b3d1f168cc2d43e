// The application's life in a real WebKitGTK window (under Xvfb, by
// scripts/test-desktop.sh), one test per process:
//
//   StallingBackend.ClosingEndsPromptly   closing the window while backend
//       calls wait on a backend that never answers: the close cleanup runs,
//       and the runtime ends within seconds (nothing waits for the calls)
//   LocalStorage.Write / LocalStorage.Read   run one after the other in the
//       same data folders: what the page keeps in local storage under the
//       app's origin (the sign-in token) is there after a restart
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "host/gtk/gtk_host.hpp"
#include "jsonrpc_client/jsonrpc_client.hpp"
#include "lib/app_context.hpp"
#include "lib/app_runtime.hpp"
#include "lib/command_table.hpp"
#include "proxy_manager/proxy_manager.hpp"
#include "vpn_manager/tunnel_commands.hpp"

namespace zarvik {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A backend that accepts connections and never says a word.
class SilentBackend {
 public:
  SilentBackend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentBackend() { ::close(fd_); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Page {
  std::string script;
  std::string result;
  std::string error;
  bool driven = false;
  GtkWindow* window = nullptr;
  bool close_after = true;
  std::chrono::milliseconds close_delay{0};
};

void OnScript(GObject* source, GAsyncResult* res, gpointer data) {
  auto* page = static_cast<Page*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (value == nullptr) {
    page->error = error ? error->message : "no value";
    if (error) g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    page->result = text ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  g_timeout_add(static_cast<guint>(page->close_delay.count()), [](gpointer p) -> gboolean {
    auto* pg = static_cast<Page*>(p);
    if (pg->window) gtk_window_close(pg->window);
    return G_SOURCE_REMOVE;
  }, page);
}

// Runs `script` in the loaded page of a window of `host`, then closes it.
Result<void> RunPage(GtkWebviewHost& host, Page& page) {
  host.SetPageLoadedHook([&page](WebKitWebView* view, GtkWindow* window) {
    if (page.driven) return;
    page.driven = true;
    page.window = window;
    webkit_web_view_call_async_javascript_function(view, page.script.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, &OnScript, &page);
  });
  guint deadline = g_timeout_add_seconds(40, [](gpointer p) -> gboolean {
    auto* pg = static_cast<Page*>(p);
    pg->error = "timed out";
    if (pg->window) gtk_window_close(pg->window);
    return G_SOURCE_REMOVE;
  }, &page);
  AppContext context = BuildAppContext();
  Result<void> ran = host.Run(context);
  if (page.error != "timed out") g_source_remove(deadline);
  return ran;
}

TEST(StallingBackend, ClosingEndsPromptly) {
  SilentBackend backend_server;
  GuardedClient backend(std::make_shared<JsonRpcClient>(backend_server.url()));
  std::ostringstream out, err, close_out;
  Console console(out, err);
  VpnManagerOptions vpn_options;
  vpn_options.sweep_children_only = true;
  VpnManager vpn(console, vpn_options);
  SystemCommandRunner runner;  // never used: nothing to set on this platform
  ProxyManager proxy(ProxyPlatform::kUnsupported, runner, console);
  TunnelService tunnel(vpn, proxy, console);

  AppRuntime runtime([&backend] { backend.unguarded().Abandon(); });
  CommandDeps deps;
  deps.open_url = [](const std::string&) -> Result<void> { return {}; };
  deps.backend = &backend;
  deps.tunnel = &tunnel;
  Dispatcher dispatcher(BuildCommandTable(deps), runtime.lanes());
  GtkWebviewHost host;
  host.SetInvokeHandler([&](InvokeRequest request, InvokeResponder respond) {
    return dispatcher.Dispatch(request.command, std::move(request.args), std::move(respond));
  });
  Clock::time_point closing;
  host.SetWindowEventHandler([&](const WindowEvent& e) {
    if (e.kind != WindowEventKind::kCloseRequested) return;
    closing = Clock::now();
    CloseCleanupHandler(tunnel, close_out)(e);
  });

  // What the home page does: several backend calls at once, none awaited.
  Page page;
  page.script = R"JS(
    const ipc = window.__ZARVIK_IPC__;
    for (let i = 0; i < 5; i++) ipc.invoke('get_user_info', { jwtToken: 't' }).catch(() => {});
    const status = await ipc.invoke('vpn_status', {});
    return status;
  )JS";
  page.close_delay = 500ms;
  ASSERT_TRUE(RunPage(host, page).ok());
  ASSERT_EQ(page.error, "");
  EXPECT_EQ(page.result, R"({"connected":false,"connection_id":null})");
  runtime.Shutdown();
  const auto took = Clock::now() - closing;
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(close_out.str(),
            "Window close requested, cleaning up VPN...\n"
            "Executing VPN cleanup on window close...\n"
            "VPN not connected, skipping VPN disconnect\n"
            "Proxy settings cleaned up successfully\n"
            "Window close cleanup completed\n"
            "VPN cleanup completed successfully\n");
}

TEST(LocalStorage, Write) {
  GtkWebviewHost host;
  Page page;
  page.script = R"JS(
    localStorage.setItem('jwt', 'token-kept-between-starts');
    return window.location.origin + ' ' + localStorage.getItem('jwt');
  )JS";
  page.close_delay = 200ms;
  ASSERT_TRUE(RunPage(host, page).ok());
  ASSERT_EQ(page.error, "");
  EXPECT_EQ(page.result, "zarvik://localhost token-kept-between-starts");
}

TEST(LocalStorage, Read) {
  GtkWebviewHost host;
  Page page;
  page.script = "return String(localStorage.getItem('jwt'));";
  ASSERT_TRUE(RunPage(host, page).ok());
  ASSERT_EQ(page.error, "");
  EXPECT_EQ(page.result, "token-kept-between-starts");
}

}  // namespace
}  // namespace zarvik
