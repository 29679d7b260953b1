/* Byte transport to the host over the interface the ROM download mode was using: UART0 or
 * the USB Serial/JTAG controller. Polled; interrupts stay off. */
#pragma once
#include <stddef.h>
#include <stdint.h>

void serial_init(void);
/* Next received byte, or -1 when none is waiting. */
int serial_getc(void);
void serial_putc(uint8_t c);
/* Hands buffered output to the hardware (ends a USB packet). */
void serial_flush(void);
/* Switches the UART rate once everything queued has left; no-op on USB.
 * Returns 0, or -1 when the UART clock source is not one we can compute. */
int serial_check_baud(uint32_t baud);
void serial_set_baud(uint32_t baud);
