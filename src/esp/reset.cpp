#include "esp/reset.h"

#include <thread>

namespace esp {

using std::chrono::milliseconds;
using std::this_thread::sleep_for;

void setRTS(Port& port, bool level) {
  (void)port.SetRTS(level);
  (void)port.SetDTR(port.DTR());
}

void HardReset(Port& port, bool usb) {
  setRTS(port, true);
  sleep_for(milliseconds(usb ? 200 : 100));
  setRTS(port, false);
  if (usb) sleep_for(milliseconds(200));
}

Reset ClassicReset(milliseconds d) {
  return [d](Port& port) {
    (void)port.SetDTR(false);
    setRTS(port, true);
    sleep_for(milliseconds(100));
    (void)port.SetDTR(true);
    setRTS(port, false);
    sleep_for(d);
    (void)port.SetDTR(false);
  };
}

Reset USBJTAGReset(milliseconds d) {
  return [d](Port& port) {
    setRTS(port, false);
    (void)port.SetDTR(false);
    sleep_for(d);
    (void)port.SetDTR(true);
    setRTS(port, false);
    sleep_for(d);
    setRTS(port, true);
    (void)port.SetDTR(false);
    setRTS(port, true);
    sleep_for(d);
    (void)port.SetDTR(false);
    setRTS(port, false);
  };
}

std::vector<Reset> DefaultResets(bool usb) {
  if (usb) return {USBJTAGReset(milliseconds(100))};
  return {ClassicReset(milliseconds(50)), ClassicReset(milliseconds(550))};
}

}  // namespace esp
