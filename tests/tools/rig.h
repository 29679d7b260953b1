#pragma once
// A gadget with one open host port and a frame client on it.
#include <chrono>
#include <memory>
#include <thread>

#include "frame_client.h"
#include "sim/gadget.h"

namespace simtest {

using sim::Fast;

struct Rig {
  explicit Rig(sim::Config cfg) : gadget(std::move(cfg)), port(gadget.OpenPort()), client(*port) {}
  sim::Gadget gadget;
  std::unique_ptr<esp::Port> port;
  Client client;
};

// Polls until `done` holds; false only when kPatience passes first.
template <class Pred>
bool Eventually(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Status bytes of a reply body after `dataLen` bytes of reply data.
inline std::pair<int, int> Status(const Reply& r, size_t dataLen = 0) {
  if (r.body.size() < dataLen + 2) return {-1, -1};
  return {r.body[dataLen], r.body[dataLen + 1]};
}

}  // namespace simtest
