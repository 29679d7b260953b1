/* SLIP framing (0xC0 ends, 0xDB 0xDC / 0xDB 0xDD escapes) over the serial transport. */
#pragma once
#include <stdint.h>

struct slip_rx {
  uint8_t *buf;
  uint32_t cap;
  uint32_t len;      /* bytes of the frame so far, at most cap */
  uint8_t in_frame;
  uint8_t escape;
  uint8_t overflow;  /* the frame had more than cap bytes; the rest was dropped */
  uint8_t done;      /* buf holds a whole frame */
};

/* Takes waiting bytes; returns 1 once a whole frame is in buf, 0 when input ran dry first.
 * The frame stays in buf until the next call. */
int slip_poll(struct slip_rx *rx);
/* Waits for a whole frame. */
void slip_recv(struct slip_rx *rx);

void slip_send_start(void);
void slip_send_bytes(const uint8_t *p, uint32_t n);
void slip_send_end(void);
void slip_send_frame(const uint8_t *p, uint32_t n);
