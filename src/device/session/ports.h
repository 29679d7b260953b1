#pragma once
// The USB serial ports on which a gadget can be reached.
#include <string>
#include <vector>

#include "platform/serial_ports.h"
#include "util/error.h"

namespace device {

inline constexpr int kEspressifVID = 0x303A;
inline constexpr int kUSBJTAGPID = 0x1001;  // the ESP32-C3's own USB serial/JTAG interface

// One enumerated port.
struct Candidate {
  std::string Device;       // device path
  std::string Description;  // USB product name, or the path when that is empty
  int VID = 0;
  int PID = 0;
  std::string SerialNumber;

  // "serial:<serial in lower case>", or "vidpid:<vid>:<pid>" without a serial number.
  std::string TrackingKey() const;
};

// One entry of the list shown to the user.
struct PortEntry {
  std::string Path;
  int VID = 0;
  int PID = 0;
  std::string Serial;
  std::string Label;
  bool Recommended = false;  // an Espressif port
};

// Which enumerated ports can reach a gadget.
enum class PortRule {
  CallOut,  // USB ports under their "/dev/cu." call-out path (the macOS form)
  USB,      // every USB port
};

// The rule of the platform the program runs on.
#ifdef __APPLE__
inline constexpr PortRule kPortRule = PortRule::CallOut;
#else
inline constexpr PortRule kPortRule = PortRule::USB;
#endif

// A USB id from hexadecimal text: 0 when it does not parse, 0xFFFF when it is larger.
int parseUSBID(const std::string& hex);

// The candidates among enumerated ports, sorted by path.
std::vector<Candidate> candidatesFrom(const std::vector<platform::SerialPortInfo>& ports, PortRule rule);

// The candidates from the system's enumeration.
util::Result<std::vector<Candidate>> listCandidates();

// The candidates that look like an Espressif chip, in their order.
std::vector<Candidate> espressif(const std::vector<Candidate>& candidates);

// Whether path is the chip's own USB serial/JTAG port; also true when the path is not listed
// or the listing fails.
bool isUSBJTAG(const std::string& path);
// The same answer over a given listing.
bool isUSBJTAGIn(const util::Result<std::vector<Candidate>>& listing, const std::string& path);

// Paths compare ignoring letter case.
bool samePath(const std::string& a, const std::string& b);

}  // namespace device
