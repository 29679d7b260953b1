#pragma once
// Owning handles for GLib's reference-counted objects and allocations.
#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace window {

// Holds one reference to a GObject and drops it when it goes.
template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" result).
  static GRef Take(T* object) {
    GRef r;
    r.object_ = object;
    return r;
  }
  // Adds a reference of its own to an object someone else owns.
  static GRef Share(T* object) {
    if (object) g_object_ref(object);
    return Take(object);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  T* object_ = nullptr;
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
// A GError the caller owns.
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
// A string GLib allocated for the caller.
using GCharPtr = std::unique_ptr<char, GFree>;

// The message of a GError, or `fallback` when there is none.
inline std::string Message(const GError* e, const char* fallback) { return e && e->message ? e->message : fallback; }

}  // namespace window
