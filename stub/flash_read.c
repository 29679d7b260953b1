/* Flash digests and streamed flash reads. */
#include "flash_params.h"
#include "proto.h"
#include "reply.h"
#include "rom.h"
#include "slip.h"

#define MD5_CHUNK 4096u

/* A packet plus the word-alignment slack the ROM read needs on both ends. */
static uint8_t read_buf[MAX_READ_PACKET + 8] __attribute__((aligned(4)));
static struct MD5Context md5;

/* Reads n bytes (n <= MAX_READ_PACKET) at any address; 0 when the ROM fails. */
static const uint8_t *read_flash(uint32_t addr, uint32_t n) {
  uint32_t base = addr & ~3u;
  uint32_t skip = addr - base;
  uint32_t words = (skip + n + 3) & ~3u;
  if (esp_rom_spiflash_read(base, (uint32_t *)read_buf, (int32_t)words) != 0) return 0;
  return read_buf + skip;
}

void cmd_flash_md5(const uint8_t *d, uint32_t len) {
  uint8_t digest[16];
  if (len < 8) {
    reply(CMD_SPI_FLASH_MD5, 0, 0, 0, ERR_LENGTH);
    return;
  }
  uint32_t addr = le32(d), size = le32(d + 4);
  if (!flash_range_ok(addr, size)) {
    reply(CMD_SPI_FLASH_MD5, 0, 0, 0, ERR_RANGE);
    return;
  }
  MD5Init(&md5);
  while (size) {
    uint32_t n = size < MD5_CHUNK ? size : MD5_CHUNK;
    const uint8_t *p = read_flash(addr, n);
    if (!p) {
      reply(CMD_SPI_FLASH_MD5, 0, 0, 0, ERR_FLASH_READ);
      return;
    }
    MD5Update(&md5, p, n);
    addr += n;
    size -= n;
  }
  MD5Final(digest, &md5);
  reply(CMD_SPI_FLASH_MD5, 0, digest, sizeof digest, ERR_OK);
}

int cmd_read_flash(const uint8_t *d, uint32_t len, struct slip_rx *rx) {
  if (len < 16) {
    reply(CMD_READ_FLASH, 0, 0, 0, ERR_LENGTH);
    return 0;
  }
  /* The arguments live in rx, which the acknowledgements overwrite. */
  uint32_t addr = le32(d), size = le32(d + 4), packet = le32(d + 8), in_flight = le32(d + 12);
  if (packet == 0 || packet > MAX_READ_PACKET || in_flight == 0) {
    reply(CMD_READ_FLASH, 0, 0, 0, ERR_LENGTH);
    return 0;
  }
  if (!flash_range_ok(addr, size)) {
    reply(CMD_READ_FLASH, 0, 0, 0, ERR_RANGE);
    return 0;
  }
  reply(CMD_READ_FLASH, 0, 0, 0, ERR_OK);

  /* Bytes we may send ahead of the host's acknowledgements. */
  uint32_t ahead = in_flight > 0xFFFFFFFFu / packet ? 0xFFFFFFFFu : in_flight * packet;
  uint32_t sent = 0, acked = 0;
  MD5Init(&md5);
  while (acked < size) {
    if (sent < size && sent - acked < ahead) {
      uint32_t n = size - sent < packet ? size - sent : packet;
      const uint8_t *p = read_flash(addr + sent, n);
      if (!p) return 0; /* the host times out waiting for the packet */
      slip_send_frame(p, n);
      MD5Update(&md5, p, n);
      sent += n;
    }
    if (slip_poll(rx)) {
      if (rx->len == 4 && !rx->overflow) {
        uint32_t count = le32(rx->buf);
        if (count <= sent && count > acked) acked = count;
      } else if (rx->len >= PACKET_HEADER) {
        return 1; /* the host gave up on this read and sent a command */
      }
    }
  }
  uint8_t digest[16];
  MD5Final(digest, &md5);
  slip_send_frame(digest, sizeof digest);
  return 0;
}
