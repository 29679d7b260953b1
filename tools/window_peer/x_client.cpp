#include "x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <cairo-xlib.h>
#include <poll.h>
#include <stdlib.h>

#include <cstring>

// Xlib's own Status would shadow ours.
#undef Status

#include "util/format.h"

namespace windowpeer {

struct XClient::Impl {
  Display* display = nullptr;
  XID root = 0;
  Atom netWmName = 0;
  Atom utf8 = 0;
  Atom netWmIcon = 0;
  Atom protocols = 0;
  Atom deleteWindow = 0;
  int xinput = 0;  // the XInput extension's opcode
  Point pressOrigin;  // the pressed window's corner on the screen when the press began

  ~Impl() {
    if (!display) return;
    // No more events, and those still queued handled: Xlib does not free every queued event
    // at the close.
    XSelectInput(display, root, NoEventMask);
    XSync(display, False);
    while (XPending(display)) nextEvent(std::chrono::steady_clock::now(), [](const XEvent&) {});
    XCloseDisplay(display);
  }

  std::string title(XID w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, w, netWmName, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      text.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    if (!text.empty()) return text;
    char* name = nullptr;
    if (XFetchName(display, w, &name) && name) {
      text = name;
      XFree(name);
    }
    return text;
  }

  bool shown(XID w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
  }

  // The window and every window inside it.
  std::vector<XID> subtree(XID w) {
    std::vector<XID> all = {w};
    Window rootOut = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, w, &rootOut, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; i++) {
        auto below = subtree(children[i]);
        all.insert(all.end(), below.begin(), below.end());
      }
    }
    if (children) XFree(children);
    return all;
  }

  // Waits for the next event, at most until `deadline`, and hands it to `seen` (an extension's
  // event with its data claimed, then freed: Xlib would otherwise keep that data past the
  // close); false when none came.
  template <class Seen>
  bool nextEvent(std::chrono::steady_clock::time_point deadline, Seen seen) {
    while (!XPending(display)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
    XEvent event;
    XNextEvent(display, &event);
    bool claimed = event.type == GenericEvent && XGetEventData(display, &event.xcookie);
    seen(event);
    if (claimed) XFreeEventData(display, &event.xcookie);
    return true;
  }
};

namespace {

// Xlib reports protocol errors through a global handler; a window that went away between a
// look-up and a query is no failure here.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XClient::XClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XClient::~XClient() = default;

util::Result<std::unique_ptr<XClient>> XClient::Connect(const std::string& display, const std::string& authFile) {
  // Xlib finds the cookie through the environment only.
  setenv("XAUTHORITY", authFile.c_str(), 1);
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display.c_str());
  if (!impl->display) return util::Fail(util::Errorf("cannot open the display {}", display));
  XSetErrorHandler(ignoreErrors);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->display, &eventBase, &errorBase, &major, &minor)) {
    return util::Fail(util::Error::New("the display has no XTEST extension"));
  }
  int firstEvent = 0, firstError = 0;
  int xiMajor = 2, xiMinor = 0;
  if (!XQueryExtension(impl->display, "XInputExtension", &impl->xinput, &firstEvent, &firstError) ||
      XIQueryVersion(impl->display, &xiMajor, &xiMinor) != Success) {
    return util::Fail(util::Error::New("the display has no XInput 2 extension"));
  }
  impl->root = DefaultRootWindow(impl->display);
  impl->netWmName = XInternAtom(impl->display, "_NET_WM_NAME", False);
  impl->utf8 = XInternAtom(impl->display, "UTF8_STRING", False);
  impl->netWmIcon = XInternAtom(impl->display, "_NET_WM_ICON", False);
  impl->protocols = XInternAtom(impl->display, "WM_PROTOCOLS", False);
  impl->deleteWindow = XInternAtom(impl->display, "WM_DELETE_WINDOW", False);
  // Windows appearing and going on the screen wake the waits.
  XSelectInput(impl->display, impl->root, SubstructureNotifyMask);
  return std::unique_ptr<XClient>(new XClient(std::move(impl)));
}

XID XClient::FindWindow(const std::string& title) {
  Window rootOut = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XID found = 0;
  if (XQueryTree(impl_->display, impl_->root, &rootOut, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; i++) {
      if (impl_->shown(children[i]) && impl_->title(children[i]) == title) found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

XID XClient::WaitForWindow(const std::string& title, std::chrono::milliseconds limit, bool shown) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    XID w = FindWindow(title);
    if (shown ? w != 0 : w == 0) return shown ? w : 1;
    if (!impl_->nextEvent(deadline, [](const XEvent&) {})) return 0;
  }
}

Size XClient::WindowSize(XID window) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(impl_->display, window, &a)) return {};
  return {a.width, a.height};
}

std::optional<Size> XClient::MinimumSize(XID window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(impl_->display, window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return Size{hints.min_width, hints.min_height};
}

std::vector<Size> XClient::IconSizes(XID window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Size> sizes;
  if (XGetWindowProperty(impl_->display, window, impl_->netWmIcon, 0, 1 << 24, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && format == 32) {
    // Width, height, then width x height pixels, for each icon; Xlib hands 32-bit items as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      auto w = items[at], h = items[at + 1];
      sizes.push_back({static_cast<int>(w), static_cast<int>(h)});
      at += 2 + w * h;
    }
  }
  if (data) XFree(data);
  return sizes;
}

util::Status XClient::Close(XID window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = impl_->protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(impl_->deleteWindow);
  e.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(impl_->display, window, False, NoEventMask, &e)) {
    return util::Fail(util::Error::New("the close request could not be sent"));
  }
  XSync(impl_->display, False);
  return {};
}

util::Status XClient::Type(XID window, const std::string& key, const std::vector<std::string>& modifiers) {
  auto* d = impl_->display;
  auto code = [d](const std::string& name) -> KeyCode {
    KeySym sym = XStringToKeysym(name.c_str());
    return sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  };
  KeyCode main = code(key);
  if (!main) return util::Fail(util::Errorf("no key {}", key));
  std::vector<KeyCode> held;
  for (const auto& m : modifiers) {
    KeyCode c = code(m);
    if (!c) return util::Fail(util::Errorf("no key {}", m));
    held.push_back(c);
  }
  // Watching the key presses of the window and of the windows inside it tells when the key
  // has reached it. GTK takes its input as XInput 2 events, which the server then hands to no
  // one in the core form: so watch in that form too.
  std::vector<XID> watched = impl_->subtree(window);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{.deviceid = XIAllMasterDevices, .mask_len = sizeof bits, .mask = bits};
  for (XID w : watched) XISelectEvents(d, w, &mask, 1);
  // With the pointer away from every window, the key goes to the focus window itself rather than
  // to a window of its own under the pointer.
  XTestFakeMotionEvent(d, DefaultScreen(d), DisplayWidth(d, DefaultScreen(d)) - 1,
                       DisplayHeight(d, DefaultScreen(d)) - 1, CurrentTime);
  XSetInputFocus(d, window, RevertToPointerRoot, CurrentTime);
  for (KeyCode c : held) XTestFakeKeyEvent(d, c, True, CurrentTime);
  XTestFakeKeyEvent(d, main, True, CurrentTime);
  XTestFakeKeyEvent(d, main, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool reached = false;
  auto seen = [&](const XEvent& event) {
    if (event.type != GenericEvent || event.xcookie.extension != impl_->xinput || !event.xcookie.data) return;
    if (event.xcookie.evtype == XI_KeyPress) reached = static_cast<XIDeviceEvent*>(event.xcookie.data)->detail == main;
  };
  while (!reached && impl_->nextEvent(deadline, seen)) {
  }
  unsigned char none[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask clear{.deviceid = XIAllMasterDevices, .mask_len = sizeof none, .mask = none};
  for (XID w : watched) XISelectEvents(d, w, &clear, 1);
  if (!reached) return util::Fail(util::Errorf("the key {} did not reach the window", key));
  return {};
}

util::Status XClient::Click(XID window, int x, int y) {
  auto* d = impl_->display;
  Window child = 0;
  int rootX = 0, rootY = 0;
  if (!XTranslateCoordinates(d, window, impl_->root, x, y, &rootX, &rootY, &child)) {
    return util::Fail(util::Error::New("no such window"));
  }
  XTestFakeMotionEvent(d, DefaultScreen(d), rootX, rootY, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return {};
}

util::Status XClient::Press(XID window, int x, int y) {
  auto* d = impl_->display;
  Window child = 0;
  if (!XTranslateCoordinates(d, window, impl_->root, 0, 0, &impl_->pressOrigin.x, &impl_->pressOrigin.y, &child)) {
    return util::Fail(util::Error::New("no such window"));
  }
  XTestFakeMotionEvent(d, DefaultScreen(d), impl_->pressOrigin.x + x, impl_->pressOrigin.y + y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  return {};
}

util::Status XClient::MoveTo(XID, int x, int y) {
  auto* d = impl_->display;
  XTestFakeMotionEvent(d, DefaultScreen(d), impl_->pressOrigin.x + x, impl_->pressOrigin.y + y, CurrentTime);
  XSync(d, False);
  return {};
}

util::Status XClient::Release() {
  auto* d = impl_->display;
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return {};
}

std::optional<Point> XClient::Position(XID window) {
  Window child = 0;
  int x = 0, y = 0;
  if (!XTranslateCoordinates(impl_->display, window, impl_->root, 0, 0, &x, &y, &child)) return std::nullopt;
  return Point{x, y};
}

util::Status XClient::Capture(XID window, const std::string& path) {
  auto* d = impl_->display;
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, window ? window : impl_->root, &a)) return util::Fail(util::Error::New("no such window"));
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
  cairo_t* cr = cairo_create(image);
  // Each window drawn from its own pixels: the screen's own copy leaves the inside of a window
  // whose depth differs from the screen's (the web view's) undefined. For the screen, its
  // shown windows from the bottom of the stack up, as they cover each other.
  std::vector<XID> windows;
  if (window) {
    windows.push_back(window);
  } else {
    windows.push_back(impl_->root);
    Window rootOut = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, impl_->root, &rootOut, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; i++) {
        if (impl_->shown(children[i])) windows.push_back(children[i]);
      }
    }
    if (children) XFree(children);
  }
  for (XID w : windows) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(d, w, &wa)) continue;
    cairo_surface_t* source = cairo_xlib_surface_create(d, w, wa.visual, wa.width, wa.height);
    cairo_set_source_surface(cr, source, w == window ? 0 : wa.x, w == window ? 0 : wa.y);
    cairo_paint(cr);
    cairo_surface_destroy(source);
  }
  cairo_destroy(cr);
  auto status = cairo_surface_write_to_png(image, path.c_str());
  cairo_surface_destroy(image);
  if (status != CAIRO_STATUS_SUCCESS) {
    return util::Fail(util::Errorf("write {}: {}", path, cairo_status_to_string(status)));
  }
  return {};
}

}  // namespace windowpeer
