#include "lib/app_context.hpp"

namespace zarvik {

AppContext BuildAppContext() {
  AppContext context;
  context.product_name = "Zarvik加速器";
  context.identifier = "com.zarvik.app";
  context.version = "0.1.0";
  context.package_name = "zarvik";
  context.authors = "you";
  context.window = WindowConfig{
      .label = "main",
      .title = "Zarvik加速器",
      .start_path = "/index.html",
      .width = 400,
      .height = 700,
      .min_width = 360,
      .min_height = 600,
      .max_width = 480,
      .max_height = 900,
      .resizable = false,
  };
  // Scripts, styles and fonts only from the app's own origin; images may
  // also be inline data; inline styles are allowed because the UI library
  // sets style attributes.
  context.security.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";
#ifdef NDEBUG
  context.security.developer_tools = false;
#else
  context.security.developer_tools = true;
#endif
  context.assets = AssetTable(UiFiles());
  context.icon = DefaultWindowIcon();
  return context;
}

}  // namespace zarvik
