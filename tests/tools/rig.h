#pragma once
// A gadget with one open host port and a frame client on it.
#include <chrono>
#include <memory>
#include <thread>

#include "frame_client.h"
#include "sim/gadget.h"
#include "support/poll.h"

namespace simtest {

using sim::Fast;

struct Rig {
  explicit Rig(sim::Config cfg) : gadget(std::move(cfg)), port(gadget.OpenPort()), client(*port) {}
  sim::Gadget gadget;
  std::unique_ptr<esp::Port> port;
  Client client;
};

// Polls until `done` holds; false only when kPatience passes first.
inline bool Eventually(const std::function<bool()>& done) { return testsupport::WaitFor(done, kPatience); }

// Status bytes of a reply body after `dataLen` bytes of reply data.
inline std::pair<int, int> Status(const Reply& r, size_t dataLen = 0) {
  if (r.body.size() < dataLen + 2) return {-1, -1};
  return {r.body[dataLen], r.body[dataLen + 1]};
}

}  // namespace simtest
