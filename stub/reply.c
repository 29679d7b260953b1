/* Replies to the host. */
#include "reply.h"

#include "proto.h"
#include "slip.h"

void reply(uint8_t op, uint32_t value, const uint8_t *data, uint32_t n, uint8_t err) {
  /* len counts the data plus the two status bytes, so 16 bytes of digest give 18. */
  uint32_t len = n + 2;
  uint8_t head[8] = {1, op, (uint8_t)len, (uint8_t)(len >> 8),
                     (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
  /* The first status byte is 1 on any error, then the error code follows. */
  uint8_t status[2] = {err != ERR_OK, err};
  slip_send_start();
  slip_send_bytes(head, sizeof head);
  slip_send_bytes(data, n);
  slip_send_bytes(status, sizeof status);
  slip_send_end();
}
