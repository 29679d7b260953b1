/* ESP32-C3 ROM functions the stub calls. Signatures from the chip's ROM headers
 * (spi_flash.h, md5_hash.h, miniz.h, uart.h, ets_sys.h); addresses in rom.ld. */
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* SPI flash: 0 = OK, 1 = error, 2 = time-out. */
void esp_rom_spiflash_attach(uint32_t ishspi, bool legacy);
int esp_rom_spiflash_unlock(void);
int esp_rom_spiflash_erase_sector(uint32_t sector_number);
int esp_rom_spiflash_write(uint32_t dest, const uint32_t *src, int32_t len);
int esp_rom_spiflash_read(uint32_t src, uint32_t *dest, int32_t len);
int esp_rom_spiflash_config_param(uint32_t device_id, uint32_t chip_size, uint32_t block_size,
                                  uint32_t sector_size, uint32_t page_size, uint32_t status_mask);

struct MD5Context {
  uint32_t buf[4];
  uint32_t bits[2];
  uint8_t in[64];
};
void MD5Init(struct MD5Context *ctx);
void MD5Update(struct MD5Context *ctx, const unsigned char *buf, unsigned int len);
void MD5Final(unsigned char digest[16], struct MD5Context *ctx);

/* The ROM's inflater owns all of its state but the first word; 10,992 bytes under ilp32. */
typedef struct {
  uint32_t m_state; /* 0 = start a new stream */
  uint8_t rom_owned[10992 - 4];
} tinfl_decompressor;
enum {
  TINFL_FLAG_PARSE_ZLIB_HEADER = 1,
  TINFL_FLAG_HAS_MORE_INPUT = 2,
  TINFL_FLAG_USING_NON_WRAPPING_OUTPUT_BUF = 4,
  TINFL_FLAG_COMPUTE_ADLER32 = 8,
};
enum {
  TINFL_STATUS_FAILED_CANNOT_MAKE_PROGRESS = -4,
  TINFL_STATUS_DONE = 0,
  TINFL_STATUS_NEEDS_MORE_INPUT = 1,
  TINFL_STATUS_HAS_MORE_OUTPUT = 2,
};
/* Without the non-wrapping flag the output buffer is a wrapping window of this size. */
#define TINFL_WINDOW 32768u
int tinfl_decompress(tinfl_decompressor *r, const uint8_t *in, size_t *in_size, uint8_t *out_start,
                     uint8_t *out_next, size_t *out_size, uint32_t flags);

void *GetUartDevice(void);
void uart_div_modify(uint8_t uart_no, uint32_t divider);
uint32_t ets_get_apb_freq(void);
uint32_t ets_get_xtal_freq(void);
void ets_delay_us(uint32_t us);
