// Test tool: saves a PNG of one X window (by id) as the X server shows it.
//
//   zarvik_xshot <window-id> <output.png>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

// Exit status 2 means wrong usage, 1 a failure with the display, window or image, and 0 a saved
// picture.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <window-id> <output.png>\n", argv[0]);
    return 2;
  }
  // The checking variant returns false without a display, where gtk_init would end the program
  // itself.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "xshot: cannot open the display\n");
    return 1;
  }
  // Base 0 accepts decimal and hexadecimal ids: 26 and 0x1a name the same window.
  Window xid = std::strtoul(argv[1], nullptr, 0);
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
  if (window == nullptr) {
    std::fprintf(stderr, "xshot: no window %s\n", argv[1]);
    return 1;
  }
  int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  GError* error = nullptr;
  // If no pixels could be read, the save is skipped and error stays null, hence the fallback text.
  if (pixels == nullptr || !gdk_pixbuf_save(pixels, argv[2], "png", &error, nullptr)) {
    std::fprintf(stderr, "xshot: cannot save %s: %s\n", argv[2], error ? error->message : "no pixels");
    return 1;
  }
  g_object_unref(pixels);
  g_object_unref(window);
  std::printf("%dx%d\n", width, height);
  return 0;
}
