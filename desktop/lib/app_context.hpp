// Everything the webview host needs to start the application, fixed at
// build time: identity, the one window, security settings and the
// interface's files.
#pragma once

#include <cstddef>
#include <string>

#include "lib/assets.hpp"

namespace zarvik {

struct WindowConfig {
  std::string label;
  std::string title;
  std::string start_path;  // on the app's own origin
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;
  int max_height = 0;
  bool resizable = true;
};

struct SecurityConfig {
  // Sent with every served file; the files themselves are served as built.
  std::string content_security_policy;
  // Web inspector and the page's context menu: development builds only.
  bool developer_tools = false;
};

// Raw RGBA pixels, row by row; empty when the window has no icon of its own.
struct WindowIcon {
  const unsigned char* rgba = nullptr;
  std::size_t size = 0;  // width * height * 4
  int width = 0;
  int height = 0;
};

// The application icon at 32 x 32 (desktop/icons/32x32.rgba).
WindowIcon DefaultWindowIcon();

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::string package_name;
  std::string authors;
  WindowConfig window;
  WindowIcon icon;
  SecurityConfig security;
  AssetTable assets{{}};
};

// The app's origin: a custom scheme the host registers as secure.
inline constexpr const char* kAppScheme = "zarvik";
inline constexpr const char* kAppOrigin = "zarvik://localhost";

// The built-in context with the embedded interface files.
AppContext BuildAppContext();

}  // namespace zarvik
