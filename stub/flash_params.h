/* The flash parameters the host set, and the range check every flash command makes. */
#pragma once
#include <stdint.h>

/* Flash size from "set SPI flash parameters"; 0 until then (the ROM checks on its own). */
extern uint32_t flash_size;

/* True when [addr, addr + size) lies inside the flash as far as we know its size. */
int flash_range_ok(uint32_t addr, uint32_t size);

/* "set SPI flash parameters": hands them to the ROM and keeps the size. */
uint8_t cmd_spi_set_params(const uint8_t *d, uint32_t len);
