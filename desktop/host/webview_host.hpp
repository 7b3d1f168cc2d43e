// The desktop webview host, as the application sees it: one window showing
// the embedded interface under the app's own origin, an invoke channel for
// named commands, window events, and the system's URL handler. The Linux
// host is GTK + WebKitGTK; other platforms implement the same interface.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/app_commands.hpp"
#include "lib/app_context.hpp"
#include "lib/invoke_message.hpp"
#include "lib/result.hpp"
#include "lib/window_event.hpp"

namespace zarvik {

// Answers one invoke; callable from any thread, exactly once.
using InvokeResponder = std::function<void(Result<std::string>)>;
// Returns false when no command has the name; the host then rejects the
// call with "Command {name} not found".
using InvokeHandler = std::function<bool(InvokeRequest, InvokeResponder)>;

class WebviewHost {
 public:
  virtual ~WebviewHost() = default;

  virtual void SetInvokeHandler(InvokeHandler handler) = 0;
  virtual void SetWindowEventHandler(WindowEventHandler handler) = 0;
  // The opener that link clicks of the page go to (external http, https,
  // mailto and tel links; see the link-click rule). Defaults to
  // OpenExternal.
  virtual void SetUrlOpener(UrlOpener opener) = 0;
  // Lets a WebDriver session drive the window (a test harness's request;
  // never on by default). Call before Run.
  virtual void AllowAutomation() {}
  // Hands the URL to the system's default handler; does not wait for it.
  virtual Result<void> OpenExternal(const std::string& url) = 0;
  // Creates the window from the context, serves its files, and runs the
  // event loop until the last window has closed.
  virtual Result<void> Run(const AppContext& context) = 0;
};

// This platform's host.
std::unique_ptr<WebviewHost> CreatePlatformHost();

}  // namespace zarvik
