/* Compressed flash write: the host sends one zlib stream in numbered blocks; the ROM's inflater
 * unpacks it into a wrapping window and we program the flash behind it, erasing each 4 KiB
 * sector just before the first write into it. */
#include "flash_params.h"
#include "proto.h"
#include "rom.h"

#define SECTOR 4096u

static tinfl_decompressor inflator __attribute__((aligned(8)));
/* The inflater reads back-references from here, so bytes stay untouched until overwritten
 * by the inflater itself. */
static uint8_t window[TINFL_WINDOW] __attribute__((aligned(4)));

static struct {
  uint8_t active;  /* between "enter" and the next "enter" or "leave" */
  uint8_t failed;  /* a block broke the stream or the flash; the rest is refused */
  uint8_t done;    /* the stream ended and everything is in flash */
  uint32_t offset, size, blocks, next_block;
  uint32_t inflated;  /* bytes the inflater produced */
  uint32_t written;   /* bytes programmed (the last word may be padded) */
  uint32_t erased_to; /* flash address below which this write has erased */
  uint32_t win_pos;   /* where the inflater writes next */
  uint32_t pending;   /* inflated bytes before win_pos not programmed yet */
} w;

/* Programs n bytes (a multiple of 4, word-aligned source) at the next flash address. */
static uint8_t program(const uint8_t *p, uint32_t n) {
  uint32_t addr = w.offset + w.written;
  while (w.erased_to < addr + n) {
    if (esp_rom_spiflash_erase_sector(w.erased_to / SECTOR) != 0) return ERR_FLASH_WRITE;
    w.erased_to += SECTOR;
  }
  if (esp_rom_spiflash_write(addr, (const uint32_t *)p, (int32_t)n) != 0) return ERR_FLASH_WRITE;
  w.written += n;
  return ERR_OK;
}

/* Programs the whole words of what the inflater left in the window. */
static uint8_t program_pending(void) {
  uint32_t n = w.pending & ~3u;
  if (n == 0) return ERR_OK;
  uint8_t err = program(window + w.win_pos - w.pending, n);
  w.pending -= n;
  return err;
}

/* The stream ended: program the last 1 to 3 bytes, padded with erased flash's 0xFF. */
static uint8_t finish(void) {
  if (w.inflated != w.size) return ERR_SIZE;
  if (w.pending) {
    uint32_t tail = 0xFFFFFFFFu;
    uint8_t *t = (uint8_t *)&tail;
    for (uint32_t i = 0; i < w.pending; i++) t[i] = window[w.win_pos - w.pending + i];
    uint8_t err = program(t, 4);
    if (err) return err;
    w.pending = 0;
  }
  w.done = 1;
  return ERR_OK;
}

static uint8_t inflate_block(const uint8_t *in, uint32_t n, int last) {
  uint32_t flags = TINFL_FLAG_PARSE_ZLIB_HEADER | (last ? 0 : TINFL_FLAG_HAS_MORE_INPUT);
  for (;;) {
    size_t in_size = n;
    size_t out_size = TINFL_WINDOW - w.win_pos;
    int status = tinfl_decompress(&inflator, in, &in_size, window, window + w.win_pos, &out_size, flags);
    in += in_size;
    n -= in_size;
    if (out_size) {
      if (out_size > w.size - w.inflated) return ERR_SIZE;
      w.inflated += out_size;
      w.win_pos += out_size;
      w.pending += out_size;
      uint8_t err = program_pending();
      if (err) return err;
      if (w.win_pos == TINFL_WINDOW) w.win_pos = 0; /* nothing pending: the window end is word-aligned */
    }
    if (status < 0) return ERR_INFLATE;
    if (status == TINFL_STATUS_DONE) return finish();
    if (status == TINFL_STATUS_NEEDS_MORE_INPUT) return ERR_OK;
  }
}

uint8_t cmd_flash_defl_begin(const uint8_t *d, uint32_t len) {
  if (len < 16) return ERR_LENGTH;
  uint32_t size = le32(d), blocks = le32(d + 4), block_size = le32(d + 8), offset = le32(d + 12);
  w.active = 0;
  if (len >= 20 && le32(d + 16) != 0) return ERR_INVALID; /* encrypted writes are not offered */
  if (block_size > MAX_BLOCK) return ERR_LENGTH;
  if (offset % SECTOR != 0 || !flash_range_ok(offset, size)) return ERR_RANGE;
  if (esp_rom_spiflash_unlock() != 0) return ERR_FLASH_WRITE;
  inflator.m_state = 0;
  w.failed = 0;
  w.done = 0;
  w.offset = offset;
  w.size = size;
  w.blocks = blocks;
  w.next_block = 0;
  w.inflated = 0;
  w.written = 0;
  w.erased_to = offset;
  w.win_pos = 0;
  w.pending = 0;
  w.active = 1;
  return ERR_OK;
}

uint8_t cmd_flash_defl_data(const uint8_t *d, uint32_t len, uint32_t checksum) {
  if (len < 16 || le32(d) != len - 16) return ERR_LENGTH;
  uint32_t seq = le32(d + 4);
  const uint8_t *data = d + 16;
  uint32_t n = len - 16;
  uint8_t sum = 0xEF;
  for (uint32_t i = 0; i < n; i++) sum ^= data[i];
  if (sum != checksum) return ERR_CHECKSUM; /* nothing taken: the host may send it again */
  if (!w.active) return ERR_SEQUENCE;
  if (w.failed) return ERR_FAILED;
  /* The host repeats a block whose reply it missed: it is in flash already. */
  if (seq + 1 == w.next_block) return ERR_OK;
  if (seq != w.next_block || seq >= w.blocks) return ERR_SEQUENCE;
  w.next_block++;
  if (w.done) return ERR_OK; /* bytes after the end of the stream */
  uint8_t err = inflate_block(data, n, seq + 1 == w.blocks);
  if (err) w.failed = 1;
  return err;
}

uint8_t cmd_flash_defl_end(const uint8_t *d, uint32_t len) {
  (void)d;
  if (len < 4) return ERR_LENGTH;
  /* Either way the stub stays: restarting the chip is the host's business (modem lines). */
  w.active = 0;
  return ERR_OK;
}
