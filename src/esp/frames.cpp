/*
 * Connects the loader to its port through SLIP: outgoing payloads are encoded and written whole,
 * and incoming frames come from the FrameReader.
 */
#include "esp/loader.h"

namespace esp {

// port_ is declared before reader_, so the reader binds to the port after it has been moved in.
Loader::Loader(std::unique_ptr<Port> port, LogFn log) : Log(std::move(log)), port_(std::move(port)), reader_(*port_) {}

util::Status Loader::writePacket(std::span<const unsigned char> payload) {
  Bytes out;
  SlipEncode(payload, out);
  TRY(port_->Write(out));
  return {};
}

util::Result<Bytes> Loader::readPacket(Duration timeout) { return reader_.Next(timeout); }

void Loader::flushInput() {
  (void)port_->ResetInputBuffer();  // best-effort
  reader_.Reset();
}

}  // namespace esp
