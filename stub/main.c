/* The flasher stub: announces itself, then serves one command at a time. */
#include <stdbool.h>

#include "flash_params.h"
#include "proto.h"
#include "reply.h"
#include "rom.h"
#include "serial.h"
#include "slip.h"
#include "soc.h"

/* Sized for the header, the 16-byte block prefix and the largest compressed block; a longer frame
   sets overflow and is refused. */
static uint8_t rx_buf[PACKET_HEADER + 16 + MAX_BLOCK] __attribute__((aligned(4)));

static uint8_t write_reg(const uint8_t *d, uint32_t len) {
  if (len == 0 || len % 16 != 0) return ERR_LENGTH;
  for (; len; d += 16, len -= 16) {
    uint32_t addr = le32(d), value = le32(d + 4), mask = le32(d + 8), delay = le32(d + 12);
    /* Any mask other than all ones means read-modify-write: mask 0xFF00 and value 0x1200 on
       0xAABBCCDD leave 0xAABB12DD. */
    if (mask != 0xFFFFFFFFu) value = (REG(addr) & ~mask) | (value & mask);
    REG(addr) = value;
    if (delay) ets_delay_us(delay);
  }
  return ERR_OK;
}

/* Handles one command frame; returns 1 when the next frame is already waiting in rx. */
static int handle(struct slip_rx *rx) {
  const uint8_t *p = rx->buf;
  if (rx->len < PACKET_HEADER || p[0] != 0) return 0; /* not a request (a stray acknowledgement) */
  uint8_t op = p[1];
  /* Data length, 16-bit little-endian; it is checked against the received bytes below. */
  uint32_t len = (uint32_t)p[2] | (uint32_t)p[3] << 8;
  uint32_t checksum = le32(p + 4);
  const uint8_t *d = p + PACKET_HEADER;
  if (rx->overflow || len != rx->len - PACKET_HEADER) {
    reply(op, 0, 0, 0, ERR_LENGTH);
    return 0;
  }
  uint32_t value = 0;
  uint8_t err = ERR_OK;
  switch (op) {
    case CMD_SYNC: break;
    case CMD_WRITE_REG: err = write_reg(d, len); break;
    case CMD_READ_REG:
      /* The register's contents go back in the reply's value field. */
      if (len < 4)
        err = ERR_LENGTH;
      else
        value = REG(le32(d));
      break;
    case CMD_SPI_SET_PARAMS: err = cmd_spi_set_params(d, len); break;
    case CMD_SPI_ATTACH:
      if (len < 4)
        err = ERR_LENGTH;
      else
        esp_rom_spiflash_attach(le32(d), false);
      break;
    case CMD_CHANGE_BAUD:
      if (len < 8) {
        err = ERR_LENGTH;
      } else if (serial_check_baud(le32(d)) != 0) {
        err = ERR_FAILED;
      } else {
        /* The reply goes first because serial_set_baud waits for it to drain; returning here skips
           the second reply. */
        reply(op, 0, 0, 0, ERR_OK);
        serial_set_baud(le32(d));
        return 0;
      }
      break;
    case CMD_FLASH_DEFL_BEGIN: err = cmd_flash_defl_begin(d, len); break;
    case CMD_FLASH_DEFL_DATA: err = cmd_flash_defl_data(d, len, checksum); break;
    case CMD_FLASH_DEFL_END: err = cmd_flash_defl_end(d, len); break;
    /* Sends its own reply, so the common reply below is skipped. */
    case CMD_SPI_FLASH_MD5: cmd_flash_md5(d, len); return 0;
    case CMD_READ_FLASH: return cmd_read_flash(d, len, rx);
    default: err = ERR_INVALID; break;
  }
  reply(op, value, 0, 0, err);
  return 0;
}

void stub_main(void) {
  static const uint8_t ohai[4] = {'O', 'H', 'A', 'I'};
  struct slip_rx rx = {.buf = rx_buf, .cap = sizeof rx_buf};
  serial_init();
  /* The OHAI frame tells the host the stub is running, before any command. */
  slip_send_frame(ohai, sizeof ohai);
  /* Set when a read stopped on a command frame: receiving again would clear that frame, so it is
     handled straight away. */
  int waiting = 0;
  for (;;) {
    if (!waiting) slip_recv(&rx);
    waiting = handle(&rx);
  }
}
