#include "window/gtk_parts.h"

namespace window::gtk {

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

}  // namespace

util::Result<std::vector<GRef<GdkPixbuf>>> IconSizes(std::span<const unsigned char> png) {
  auto loader = GRef<GdkPixbufLoader>::Take(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return util::Fail(util::Error::New("the icon: no PNG loader"));
  GError* raw = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw) &&
            gdk_pixbuf_loader_close(loader.get(), &raw);
  GErrorPtr err(raw);
  if (!ok) return util::Fail(util::Error::New("the icon: " + Message(err.get(), "not a PNG image")));
  GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!full) return util::Fail(util::Error::New("the icon: not a PNG image"));
  std::vector<GRef<GdkPixbuf>> sizes;
  for (int size : kSizes) {
    sizes.push_back(GRef<GdkPixbuf>::Take(gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER)));
  }
  return sizes;
}

}  // namespace window::gtk
