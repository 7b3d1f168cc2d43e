// The Linux webview host: one GTK 3 window per context with a WebKitGTK 4.1
// view, the interface served through the app's own secure URI scheme, and
// the invoke channel on a WebKit script message handler.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "host/webview_host.hpp"

namespace zarvik {

class GtkWebviewHost final : public WebviewHost {
 public:
  GtkWebviewHost();
  ~GtkWebviewHost() override;

  void SetInvokeHandler(InvokeHandler handler) override;
  void SetWindowEventHandler(WindowEventHandler handler) override;
  void SetUrlOpener(UrlOpener opener) override;
  void AllowAutomation() override;
  Result<void> OpenExternal(const std::string& url) override;
  Result<void> Run(const AppContext& context) override;

  // Called on the event-loop thread each time the main window's page has
  // finished loading; tests drive the page from here.
  using PageLoadedHook = std::function<void(WebKitWebView* view, GtkWindow* window)>;
  void SetPageLoadedHook(PageLoadedHook hook);

  struct State;

 private:
  State* state_;
};

}  // namespace zarvik
