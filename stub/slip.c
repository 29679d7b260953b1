/*
 * SLIP framing over the serial link: END delimits frames, and an END or ESC inside data travels as
 * ESC plus ESC_END or ESC_ESC. slip_poll decodes waiting bytes into the caller's slip_rx, keeping
 * partial-frame state across calls, while slip_recv blocks for a frame.
 */
#include "slip.h"

#include "serial.h"

#define SLIP_END 0xC0
#define SLIP_ESC 0xDB
#define SLIP_ESC_END 0xDC
#define SLIP_ESC_ESC 0xDD

static void put(struct slip_rx *rx, uint8_t b) {
  /* Excess bytes are dropped, and overflow makes the handlers refuse the frame. */
  if (rx->len < rx->cap)
    rx->buf[rx->len++] = b;
  else
    rx->overflow = 1;
}

int slip_poll(struct slip_rx *rx) {
  /* A finished frame stays in buf until the next call, which clears it. */
  if (rx->done) {
    rx->done = 0;
    rx->len = 0;
    rx->overflow = 0;
  }
  for (;;) {
    int c = serial_getc();
    if (c < 0) return 0;
    if (!rx->in_frame) {
      if (c == SLIP_END) {
        rx->in_frame = 1;
        rx->escape = 0;
        rx->len = 0;
        rx->overflow = 0;
      }
      continue;
    }
    if (rx->escape) {
      rx->escape = 0;
      if (c == SLIP_ESC_END) {
        put(rx, SLIP_END);
      } else if (c == SLIP_ESC_ESC) {
        put(rx, SLIP_ESC);
      } else {
        /* Any other escaped byte drops the frame until the next END. */
        rx->in_frame = 0; /* broken frame: drop it */
      }
      continue;
    }
    if (c == SLIP_ESC) {
      rx->escape = 1;
    } else if (c == SLIP_END) {
      /* An END right after the opening END keeps the frame open. */
      if (rx->len == 0 && !rx->overflow) continue; /* back-to-back delimiters */
      rx->in_frame = 0;
      rx->done = 1;
      return 1;
    } else {
      put(rx, (uint8_t)c);
    }
  }
}

void slip_recv(struct slip_rx *rx) {
  while (!slip_poll(rx)) {
  }
}

void slip_send_start(void) { serial_putc(SLIP_END); }

void slip_send_bytes(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) {
    uint8_t b = p[i];
    if (b == SLIP_END) {
      serial_putc(SLIP_ESC);
      serial_putc(SLIP_ESC_END);
    } else if (b == SLIP_ESC) {
      serial_putc(SLIP_ESC);
      serial_putc(SLIP_ESC_ESC);
    } else {
      serial_putc(b);
    }
  }
}

void slip_send_end(void) {
  serial_putc(SLIP_END);
  serial_flush();
}

void slip_send_frame(const uint8_t *p, uint32_t n) {
  slip_send_start();
  slip_send_bytes(p, n);
  slip_send_end();
}
