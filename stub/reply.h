/* Replies to the host. */
#pragma once
#include <stdint.h>

/* One reply frame: 0x01, opcode, length, value, data, then status and error code. */
void reply(uint8_t op, uint32_t value, const uint8_t *data, uint32_t n, uint8_t err);
