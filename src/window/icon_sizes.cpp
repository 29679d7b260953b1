/*
 * Makes the window icons from the embedded PNG. The loader decodes straight to 256 x 256, and the
 * six smaller sizes are scaled from that picture. The result is seven pixbufs, smallest first,
 * with 256 last.
 */
#include "window/gtk_parts.h"

namespace window::gtk {

namespace {

constexpr int kLargest = 256;
constexpr int kSmaller[] = {16, 24, 32, 48, 64, 128};

// Decodes the picture straight to the largest size shown: scaling the whole 1024 x 1024
// picture down would cost the window's start tens of milliseconds.
void atLargest(GdkPixbufLoader* loader, int, int, gpointer) { gdk_pixbuf_loader_set_size(loader, kLargest, kLargest); }

}  // namespace

util::Result<std::vector<GRef<GdkPixbuf>>> IconSizes(std::span<const unsigned char> png) {
  auto loader = GRef<GdkPixbufLoader>::Take(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return util::Fail(util::Error::New("the icon: no PNG loader"));
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(atLargest), nullptr);
  GError* raw = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw) &&
            gdk_pixbuf_loader_close(loader.get(), &raw);
  GErrorPtr err(raw);
  if (!ok) return util::Fail(util::Error::New("the icon: " + Message(err.get(), "not a PNG image")));
  // The loader owns this pixbuf and drops it when the loader goes at return.
  GdkPixbuf* largest = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!largest) return util::Fail(util::Error::New("the icon: not a PNG image"));
  std::vector<GRef<GdkPixbuf>> sizes;
  for (int size : kSmaller) {
    sizes.push_back(GRef<GdkPixbuf>::Take(gdk_pixbuf_scale_simple(largest, size, size, GDK_INTERP_HYPER)));
  }
  // Share adds a reference of its own, so the 256 picture outlives the loader.
  sizes.push_back(GRef<GdkPixbuf>::Share(largest));
  return sizes;
}

}  // namespace window::gtk
