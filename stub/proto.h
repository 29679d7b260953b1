/* Commands, replies and the stub's error codes. */
#pragma once
#include <stdint.h>

enum {
  CMD_SYNC = 0x08,
  CMD_WRITE_REG = 0x09,
  CMD_READ_REG = 0x0A,
  CMD_SPI_SET_PARAMS = 0x0B,
  CMD_SPI_ATTACH = 0x0D,
  CMD_CHANGE_BAUD = 0x0F,
  CMD_FLASH_DEFL_BEGIN = 0x10,
  CMD_FLASH_DEFL_DATA = 0x11,
  CMD_FLASH_DEFL_END = 0x12,
  CMD_SPI_FLASH_MD5 = 0x13,
  CMD_READ_FLASH = 0xD2,
};

/* Second status byte of a failed command. 0x05 is what the host takes as "not supported". */
enum {
  ERR_OK = 0,
  ERR_INVALID = 0x05,      /* unknown command or malformed packet */
  ERR_FAILED = 0x06,       /* the ROM refused */
  ERR_CHECKSUM = 0x07,     /* block checksum mismatch */
  ERR_FLASH_WRITE = 0x08,  /* erase, write or unlock failed */
  ERR_FLASH_READ = 0x09,
  ERR_LENGTH = 0x0A,       /* data length does not match the command */
  ERR_INFLATE = 0x0B,      /* corrupt compressed stream */
  ERR_SEQUENCE = 0x0C,     /* block out of order, or no compressed write going on */
  ERR_RANGE = 0x0D,        /* beyond the flash, or not sector-aligned */
  ERR_SIZE = 0x0E,         /* the stream inflates to more or less than announced */
};

/* Packet header: direction, opcode, 16-bit length, 32-bit checksum; then the data. */
#define PACKET_HEADER 8
/* Largest compressed block the stub takes (what the host sends). */
#define MAX_BLOCK 16384u
/* Largest packet a flash read may ask for. */
#define MAX_READ_PACKET 16384u

static inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

struct slip_rx;
uint8_t cmd_flash_defl_begin(const uint8_t *d, uint32_t len);
uint8_t cmd_flash_defl_data(const uint8_t *d, uint32_t len, uint32_t checksum);
uint8_t cmd_flash_defl_end(const uint8_t *d, uint32_t len);
/* Replies itself. */
void cmd_flash_md5(const uint8_t *d, uint32_t len);
/* Replies and streams; returns 1 when it stopped because a command frame arrived, which is
 * then left in rx. */
int cmd_read_flash(const uint8_t *d, uint32_t len, struct slip_rx *rx);
