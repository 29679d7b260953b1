#include "esp/reset.h"

#include <thread>

namespace esp {

using std::chrono::milliseconds;
using std::this_thread::sleep_for;

namespace {

// Pseudo-terminals and some bridges have no modem lines; a pulse that cannot be given is
// noticed when the chip does not answer, so a line error is dropped here.
void setDTR(Port& port, bool level) {
  (void)port.SetDTR(level);  // pty
}

}  // namespace

void setRTS(Port& port, bool level) {
  (void)port.SetRTS(level);  // pty
  setDTR(port, port.DTR());
}

void HardReset(Port& port, bool usb) {
  setRTS(port, true);
  sleep_for(milliseconds(usb ? 200 : 100));
  setRTS(port, false);
  if (usb) sleep_for(milliseconds(200));
}

Reset ClassicReset(milliseconds d) {
  return [d](Port& port) {
    setDTR(port, false);
    setRTS(port, true);
    sleep_for(milliseconds(100));
    setDTR(port, true);
    setRTS(port, false);
    sleep_for(d);
    setDTR(port, false);
  };
}

Reset USBJTAGReset(milliseconds d) {
  return [d](Port& port) {
    setRTS(port, false);
    setDTR(port, false);
    sleep_for(d);
    setDTR(port, true);
    setRTS(port, false);
    sleep_for(d);
    setRTS(port, true);
    setDTR(port, false);
    setRTS(port, true);
    sleep_for(d);
    setDTR(port, false);
    setRTS(port, false);
  };
}

std::vector<Reset> DefaultResets(bool usb) {
  if (usb) return {USBJTAGReset(milliseconds(100))};
  return {ClassicReset(milliseconds(50)), ClassicReset(milliseconds(550))};
}

}  // namespace esp
