// Window events as the webview host delivers them to the application.
#pragma once

#include <functional>
#include <string>

namespace zarvik {

enum class WindowEventKind { kCloseRequested, kDestroyed, kFocused, kUnfocused };

struct WindowEvent {
  std::string label;  // the window's label ("main")
  WindowEventKind kind;
};

// Runs on the event-loop thread; a close request proceeds once it returns.
using WindowEventHandler = std::function<void(const WindowEvent&)>;

}  // namespace zarvik
