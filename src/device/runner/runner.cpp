/*
 * Fills in the runner's defaults on each call: an empty Connect or List falls back to
 * ConnectSerial or listCandidates, and a zero or negative wait becomes 150 s. Ports filters and
 * orders the listing for display, and Flash checks that the named port is listed before it hands
 * off to flashImage.
 */
#include "device/runner/runner.h"

#include <algorithm>

#include "device/flash/flash_job.h"
#include "util/coded_error.h"

namespace device {

Connector Runner::connector() const { return Connect ? Connect : Connector(ConnectSerial); }

util::Result<std::vector<Candidate>> Runner::list() const { return List ? List() : listCandidates(); }

std::chrono::nanoseconds Runner::waitTimeout() const {
  return WaitTimeout > std::chrono::nanoseconds::zero() ? WaitTimeout : std::chrono::seconds(150);
}

util::Result<std::vector<PortEntry>> Runner::Ports(const util::Context&) const {
  auto candidates = list();
  // A listing failure is wrapped, so the caller sees "listing serial ports failed" ahead of the
  // cause.
  if (!candidates) return util::Fail(util::Wrapf(std::move(candidates).error(), "listing serial ports failed"));
  std::vector<PortEntry> out;
  for (const auto& c : *candidates) {
    // Only a port with both ids zero is dropped; a port with one nonzero id is still shown.
    if (c.VID == 0 && c.PID == 0) continue;  // no USB ids
    out.push_back(PortEntry{
        .Path = c.Device,
        .VID = c.VID,
        .PID = c.PID,
        .Serial = c.SerialNumber,
        .Label = c.Description.empty() ? c.Device : c.Description,
        .Recommended = c.VID == kEspressifVID,
    });
  }
  // The stable sort puts Espressif-VID ports first, then orders by path; entries with equal keys
  // keep their listing order.
  std::stable_sort(out.begin(), out.end(), [](const PortEntry& a, const PortEntry& b) {
    if (a.Recommended != b.Recommended) return a.Recommended;
    return a.Path < b.Path;
  });
  return out;
}

bool Runner::portPresent(const std::string& path) const {
  // An empty path counts as absent, so a flash request with no port fails with NoDevice.
  if (path.empty()) return false;
  auto candidates = list();
  if (!candidates) return true;  // cannot look it up; the open will tell
  return std::ranges::any_of(*candidates, [&](const Candidate& c) { return samePath(c.Device, path); });
}

util::Status Runner::Flash(const util::Context& ctx, const Request& request, const Emit& emit) const {
  // A port missing from a successful listing stops the flash before any connect; a failed listing
  // lets it through to the open.
  if (!portPresent(request.Port)) {
    return util::Fail(util::coded(util::Code::NoDevice, "No device on {}. Plug in the Ovelio, refresh the list and choose it again.",
                            request.Port));
  }
  Connector connect = connector();
  return flashImage(ctx, connect, emit, request);
}

}  // namespace device
