#pragma once
// A page request as the window answered it, for whoever watches the window.
#include <functional>
#include <string_view>

#include "desktop/http/message.h"

namespace window {

struct Served {
  const desktop::Request& request;
  int status = 0;
  std::string_view body;  // the bytes handed to the web view
};
using ServedHook = std::function<void(const Served&)>;

}  // namespace window
