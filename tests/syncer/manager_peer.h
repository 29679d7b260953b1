/*
 * Gives tests static wrappers that call a Manager's own steps or reach its fields, so a test can
 * drive begin, set, finish and stop, a launch, readiness marks and the firmware queue without
 * running a whole job. The fetch and update setters take the manager's mutex around the swap. The
 * frame's byte count and the firmware phase are reached without that lock. The firmware calls wrap
 * the given root path in a fresh library for each call.
 */
#pragma once
// Reaches the sync manager's internal steps, as the library's own jobs use them.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "syncer/manager.h"

namespace syncer {

struct ManagerPeer {
  static util::Result<util::Context> begin(Manager& m, JobKind kind) { return m.begin(kind); }
  template <class Change>
  static void set(Manager& m, Change&& change) {
    // Forwarding keeps the change's value category, so an rvalue change is handed on as one.
    m.set(std::forward<Change>(change));
  }
  static void finish(Manager& m, Phase phase, std::optional<util::Code> code = std::nullopt,
                     const std::optional<util::Error>& err = std::nullopt) {
    m.finish(phase, code, err);
  }
  static void stop(Manager& m, const util::Context& ctx, const util::Error& err) { m.stop(ctx, err); }
  static util::Status launch(Manager& m, std::function<void()> body) { return m.launch(std::move(body)); }
  static void markReady(Manager& m, const std::string& slug) { m.markReady(slug); }
  static void callOnIndex(Manager& m) { m.callOnIndex(); }
  static void addBytes(Manager& m, int64_t n) { m.frame_.Count(n); }
  static void setFetch(Manager& m, FetchState f) {
    std::lock_guard lock(m.mu_);
    m.fetch_ = std::move(f);
  }
  static void setUpdate(Manager& m, UpdateInfo u) {
    std::lock_guard lock(m.mu_);
    m.update_ = std::move(u);
  }
  // Returns a reference into the manager, so a test can read or change the phase in place while it
  // stays alive.
  static FirmwarePhase& firmware(Manager& m) { return m.firmware_; }
  static int64_t bytes(Manager& m) { return m.frame_.Bytes(); }

  // Firmware queue, back-off and single fetch.
  static util::Status runFirmwareQueue(Manager& m, const util::Context& ctx, const std::string& root,
                                       std::span<const remotePlay> plays, const metaTable& snapshot) {
    // The library is built from root on every call, so two calls with one root still pass separate
    // Library objects.
    return m.runFirmwareQueue(ctx, library::Library{root}, plays, snapshot);
  }
  static util::Status fetchFirmware(Manager& m, const util::Context& ctx, const std::string& root,
                                    const remotePlay& play) {
    return m.fetchFirmware(ctx, library::Library{root}, play);
  }
  static util::Time hit(Manager& m, Duration retryAfter) { return m.throttle_.hit(retryAfter); }
  static util::Time throttleUntil(Manager& m) { return m.throttle_.Until(); }
};

}  // namespace syncer
