/*
 * Loads the carried flasher stub into the chip's RAM and starts it. The stub is a JSON object: its
 * entry point and two load addresses are numbers, and its code and data are base64 texts.
 * parseStub turns that object into a stubImage. RunStub sends each segment in 6144-byte blocks
 * through the ROM's RAM download commands and leaves download mode at the entry point. It then
 * waits for the stub's greeting before it marks the stub running.
 */
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "esp/loader.h"
#include "esp/opcodes.h"
#include "util/format.h"

namespace esp {

// The JSON text that parseStub reads the stub from.
std::span<const unsigned char> stubText();

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct stubImage {
  uint32_t Entry = 0;
  Bytes Text;
  uint32_t TextStart = 0;
  Bytes Data;
  uint32_t DataStart = 0;
};

util::Result<Bytes> decodeBase64(const std::string& s) {
  // Only whole groups of four characters decode, so any other length is rejected before decoding.
  if (s.size() % 4 != 0) return util::Fail(util::Errorf("illegal base64 data: length {}", s.size()));
  Bytes out(s.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return util::Fail(util::Errorf("illegal base64 data"));
  // The decoder counts the padding as zero bytes.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad++;
  if (s.size() > 1 && s[s.size() - 2] == '=') pad++;
  // An 8-character text ending in "==" decodes to 6 bytes, and the last 2 of them are padding,
  // which leaves 4.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

util::Result<uint32_t> number(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  // A missing key, a negative or fractional number, or a number above 32 bits is rejected.
  if (it == doc.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFu) {
    return util::Fail(util::Errorf("{} is not a 32-bit unsigned number", key));
  }
  return it->get<uint32_t>();
}

util::Result<Bytes> bytes(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return util::Fail(util::Errorf("{} is not a text", key));
  auto b = decodeBase64(it->get<std::string>());
  if (!b) return util::Fail(util::Wrapf(std::move(b).error(), "{}", key));
  return b;
}

util::Result<stubImage> parseStub() {
  auto text = stubText();
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return util::Fail(util::Errorf("the stub text is not a JSON object"));
  stubImage s;
  s.Entry = TRY(number(doc, "entry"));
  s.Text = TRY(bytes(doc, "text"));
  s.TextStart = TRY(number(doc, "text_start"));
  s.Data = TRY(bytes(doc, "data"));
  s.DataStart = TRY(number(doc, "data_start"));
  return s;
}

}  // namespace

util::Result<int64_t> StubSize() {
  auto s = TRY(parseStub());
  return static_cast<int64_t>(s.Text.size() + s.Data.size());
}

util::Status Loader::RunStub() {
  constexpr size_t kBlock = 6144;
  // A stub that is already running is kept, so a second call sends nothing.
  if (stub_) return {};
  auto image = parseStub();
  if (!image) return util::Fail(util::Wrapf(std::move(image).error(), "bundled flasher stub"));
  logf("Uploading the flasher stub");
  const std::pair<const Bytes*, uint32_t> segments[] = {{&image->Text, image->TextStart},
                                                          {&image->Data, image->DataStart}};
  for (auto [seg, start] : segments) {
    // The count rounds up: a 10000-byte segment takes two blocks, of 6144 and 3856 bytes.
    uint32_t blocks = static_cast<uint32_t>((seg->size() + kBlock - 1) / kBlock);
    TRY(check("enter RAM download mode", op::MemBegin, le({static_cast<uint32_t>(seg->size()), blocks, kBlock, start}), 0, 0,
              seconds(3)));
    for (uint32_t k = 0; k < blocks; k++) {
      size_t from = k * kBlock;
      size_t to = std::min(seg->size(), from + kBlock);
      std::span<const unsigned char> block(seg->data() + from, to - from);
      // Each block carries its length and index ahead of its bytes, and its checksum goes as the
      // command's checksum argument.
      Bytes req = le({static_cast<uint32_t>(block.size()), k, 0, 0});
      req.insert(req.end(), block.begin(), block.end());
      TRY(check("write to RAM", op::MemData, req, checksum(block), 0, seconds(3)));
    }
  }
  // handover: the ROM may jump before its reply is out; the stub's greeting below is what counts.
  (void)check("leave RAM download mode", op::MemEnd, le({image->Entry == 0 ? 1u : 0u, image->Entry}), 0, 0,
              milliseconds(200));
  auto p = readPacket(seconds(3));
  if (!p) return util::Fail(util::Wrapf(std::move(p).error(), "flasher stub did not start"));
  static constexpr unsigned char ohai[] = {'O', 'H', 'A', 'I'};
  // Any reply other than exactly the four bytes OHAI means the stub did not take over.
  if (!std::equal(p->begin(), p->end(), std::begin(ohai), std::end(ohai))) {
    return util::Fail(util::Errorf("flasher stub did not start: unexpected reply {}", util::Hex(*p)));
  }
  // stub_ is set last, so a failed start leaves flash reads and writes refused.
  stub_ = true;
  logf("Flasher stub running");
  return {};
}

}  // namespace esp
