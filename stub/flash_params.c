/* The flash parameters the host set, and the range check every flash command makes. */
#include "flash_params.h"

#include "proto.h"
#include "rom.h"

uint32_t flash_size;

int flash_range_ok(uint32_t addr, uint32_t size) {
  if (addr + size < addr) return 0;
  return flash_size == 0 || addr + size <= flash_size;
}

uint8_t cmd_spi_set_params(const uint8_t *d, uint32_t len) {
  if (len < 24) return ERR_LENGTH;
  uint32_t size = le32(d + 4);
  if (esp_rom_spiflash_config_param(le32(d), size, le32(d + 8), le32(d + 12), le32(d + 16), le32(d + 20)) != 0)
    return ERR_FAILED;
  flash_size = size;
  return ERR_OK;
}
