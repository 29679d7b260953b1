/*
 * Lists ports through libserialport and copies each name and its USB details into plain strings.
 * The unique_ptr deleters return the port list and error messages to the library on every path.
 */
#include "platform/serial_ports.h"

#include <fmt/format.h>
#include <libserialport.h>

#include <memory>

namespace platform {

namespace {

struct PortListFree {
  void operator()(sp_port** list) const { sp_free_port_list(list); }
};
struct MessageFree {
  void operator()(char* m) const { sp_free_error_message(m); }
};

// A null string from the library becomes an empty string.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

util::Error lastError() {
  std::unique_ptr<char, MessageFree> msg(sp_last_error_message());
  std::string m = text(msg.get());
  // Falls back to a generic message when the library reports none.
  return util::Error::New(m.empty() ? std::string("serial port enumeration failed") : m);
}

}  // namespace

util::Result<std::vector<SerialPortInfo>> ListSerialPorts() {
  sp_port** raw = nullptr;
  if (sp_list_ports(&raw) != SP_OK) return util::Fail(lastError());
  std::unique_ptr<sp_port*, PortListFree> list(raw);

  std::vector<SerialPortInfo> out;
  // The list ends with a null entry.
  for (sp_port** p = list.get(); *p; ++p) {
    SerialPortInfo info;
    info.Path = text(sp_get_port_name(*p));
    info.USB = sp_get_port_transport(*p) == SP_TRANSPORT_USB;
    if (info.USB) {
      int vid = 0, pid = 0;
      // If the query fails, VID and PID both stay empty; for example, vendor 0x403 becomes "0403".
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        info.VID = fmt::format("{:04x}", vid);
        info.PID = fmt::format("{:04x}", pid);
      }
      info.SerialNumber = text(sp_get_port_usb_serial(*p));
      info.Product = text(sp_get_port_usb_product(*p));
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace platform
