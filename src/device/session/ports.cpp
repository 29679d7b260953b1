/*
 * Turns the platform's serial port listing into USB candidates that fit the platform's rule,
 * parses their hexadecimal USB ids and sorts them by path. The Espressif filter works over that
 * list. The USB serial/JTAG check looks a path up in a fresh listing.
 */
#include "device/session/ports.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/format.h"

namespace device {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keep(const platform::SerialPortInfo& p, PortRule rule) {
  if (!p.USB) return false;
  // The dial-in twin of a port ("/dev/tty.") would list the same gadget twice.
  return rule == PortRule::USB || p.Path.starts_with("/dev/cu.");
}

}  // namespace

std::string Candidate::TrackingKey() const {
  // For example, serial "AB12" gives "serial:ab12". Without a serial, VID 0x303A and PID 0x1001
  // give "vidpid:12346:4097", since the ids print in decimal.
  if (!SerialNumber.empty()) return "serial:" + util::Lower(SerialNumber);
  return fmt::format("vidpid:{}:{}", VID, PID);
}

// "303a" gives 0x303A, and "12345" passes 0xFFFF and comes out as 0xFFFF. An empty text gives 0,
// and so does one with any non-hex character, such as "0x303a".
int parseUSBID(const std::string& hex) {
  if (hex.empty()) return 0;
  int v = 0;
  for (char c : hex) {
    int d = hexDigit(c);
    if (d < 0) return 0;
    v = std::min(v * 16 + d, 0x10000);  // saturate early so long texts cannot overflow
  }
  return std::min(v, 0xFFFF);
}

std::vector<Candidate> candidatesFrom(const std::vector<platform::SerialPortInfo>& ports, PortRule rule) {
  std::vector<Candidate> out;
  for (const auto& p : ports) {
    if (!keep(p, rule)) continue;
    out.push_back(Candidate{
        .Device = p.Path,
        .Description = p.Product.empty() ? p.Path : p.Product,
        .VID = parseUSBID(p.VID),
        .PID = parseUSBID(p.PID),
        .SerialNumber = p.SerialNumber,
    });
  }
  // Stable, so ports that share a path keep their enumeration order.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.Device < b.Device; });
  return out;
}

util::Result<std::vector<Candidate>> listCandidates() {
  auto ports = TRY(platform::ListSerialPorts());
  return candidatesFrom(ports, kPortRule);
}

std::vector<Candidate> espressif(const std::vector<Candidate>& candidates) {
  std::vector<Candidate> out;
  for (const auto& c : candidates) {
    if (c.VID == kEspressifVID || util::Lower(c.Description).find("espressif") != std::string::npos) out.push_back(c);
  }
  return out;
}

bool samePath(const std::string& a, const std::string& b) {
  return util::EqualFold(a, b);
}

bool isUSBJTAGIn(const util::Result<std::vector<Candidate>>& listing, const std::string& path) {
  if (!listing) return true;
  for (const auto& c : *listing) {
    // The first listed port with this path decides, and paths that differ only in letter case
    // count as the same.
    if (samePath(c.Device, path)) return c.VID == kEspressifVID && c.PID == kUSBJTAGPID;
  }
  return true;
}

bool isUSBJTAG(const std::string& path) { return isUSBJTAGIn(listCandidates(), path); }

}  // namespace device
