/*
 * Reads a flash range through the flasher stub as a stream of packets. The host starts the read,
 * then acknowledges each packet with the running byte count. At the end it checks a 16-byte MD5
 * frame from the stub against its own digest of the data.
 */
#include <algorithm>
#include <cstring>

#include "esp/digest.h"
#include "esp/loader.h"
#include "esp/opcodes.h"

namespace esp {

using std::chrono::seconds;

util::Result<Bytes> Loader::ReadFlash(uint32_t addr, uint32_t size, Progress progress) {
  constexpr uint32_t kPacket = 4096;
  constexpr uint32_t kInFlight = 64;
  if (!stub_) return util::Fail(util::Errorf("reading flash needs the flasher stub"));
  TRY(check("read flash", op::ReadFlash, le({addr, size, kPacket, kInFlight}), 0, 0, seconds(3)));
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    auto p = readPacket(seconds(3));
    if (!p) return util::Fail(util::Wrapf(std::move(p).error(), "read flash at 0x{:x}", addr + data.size()));
    // A packet past the size asked for is neither acknowledged nor counted as progress.
    if (p->size() > size - data.size()) return util::Fail(util::Errorf("read more than requested"));
    data.insert(data.end(), p->begin(), p->end());
    // Only the last packet may be short. For a size of 10000, packets of 4096, 4096 and 1808 bytes
    // pass, but a 1808-byte packet fails while bytes are still due.
    if (data.size() < size && p->size() < kPacket) {
      return util::Fail(util::Errorf("corrupt read: expected 0x{:x} bytes, got 0x{:x}", kPacket, p->size()));
    }
    // The acknowledgement is the total received so far, packed as one little-endian word.
    TRY(writePacket(le({static_cast<uint32_t>(data.size())})));
    if (progress) progress(static_cast<int64_t>(data.size()), size);
  }
  auto digest = readPacket(seconds(3));
  if (!digest) return util::Fail(util::Wrapf(std::move(digest).error(), "read flash digest"));
  if (digest->size() != 16) return util::Fail(util::Errorf("expected an MD5 digest, got {} bytes", digest->size()));
  auto actual = md5(data);
  if (!std::equal(actual.begin(), actual.end(), digest->begin())) {
    return util::Fail(util::Errorf("read flash: MD5 mismatch"));
  }
  return data;
}

}  // namespace esp
