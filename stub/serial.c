#include "serial.h"

#include "rom.h"
#include "soc.h"

static uint8_t usb;
/* Bytes known to be in the UART RX FIFO / free in the TX FIFO, so that not every byte costs a
 * status read. */
static uint32_t rx_ready;
static uint32_t tx_room;
/* Bytes written into the USB IN FIFO since the last WR_DONE. */
static uint32_t usb_pending;

void serial_init(void) {
  const volatile uint8_t *dev = (const volatile uint8_t *)GetUartDevice();
  usb = dev[UART_DEVICE_BUFF_UART_NO] == ROM_IFACE_USB_SERIAL_JTAG;
  /* The ROM's receive path may still be armed; silence both interfaces' interrupts. */
  UART0_INT_ENA = 0;
  UART0_INT_CLR = 0xFFFFFFFFu;
  USJ_INT_ENA = 0;
  USJ_INT_CLR = 0xFFFFFFFFu;
}

int serial_getc(void) {
  if (usb) {
    if (!(USJ_EP1_CONF & USJ_OUT_AVAIL)) return -1;
    return (int)(USJ_EP1 & 0xFFu);
  }
  if (rx_ready == 0) {
    rx_ready = UART_RXFIFO_CNT(UART0_STATUS);
    if (rx_ready == 0) return -1;
  }
  rx_ready--;
  return (int)(UART0_FIFO & 0xFFu);
}

void serial_putc(uint8_t c) {
  if (usb) {
    while (!(USJ_EP1_CONF & USJ_IN_FREE)) {
      if (usb_pending) {
        USJ_EP1_CONF = USJ_WR_DONE;
        usb_pending = 0;
      }
    }
    USJ_EP1 = c;
    if (++usb_pending == USJ_PACKET) {
      USJ_EP1_CONF = USJ_WR_DONE;
      usb_pending = 0;
    }
    return;
  }
  while (tx_room == 0) tx_room = UART_FIFO_SIZE - UART_TXFIFO_CNT(UART0_STATUS);
  tx_room--;
  UART0_FIFO = c;
}

void serial_flush(void) {
  if (usb && usb_pending) {
    USJ_EP1_CONF = USJ_WR_DONE;
    usb_pending = 0;
  }
}

/* The UART's source clock after its divider: baud = clock / (integer + fraction / 16). */
static uint32_t uart_clock(void) {
  uint32_t conf = UART0_CLK_CONF;
  uint32_t sclk;
  switch (UART_SCLK_SEL(conf)) {
    case UART_SCLK_APB: sclk = ets_get_apb_freq(); break;
    case UART_SCLK_XTAL: sclk = ets_get_xtal_freq(); break;
    default: return 0;
  }
  return sclk / (UART_SCLK_DIV_NUM(conf) + 1);
}

int serial_check_baud(uint32_t baud) {
  if (usb) return 0;
  uint32_t clock = uart_clock();
  /* (clock << 4) must fit 32 bits and the divider must keep an integer part. */
  if (clock < 1000000u || clock > 0x0FFFFFFFu || baud == 0 || baud > clock) return -1;
  return 0;
}

void serial_set_baud(uint32_t baud) {
  if (usb) return;
  /* Let the reply go out at the old rate first. */
  while (UART_TXFIFO_CNT(UART0_STATUS) != 0 || UART_TX_STATE(UART0_FSM_STATUS) != 0) {
  }
  uart_div_modify(0, (uart_clock() << 4) / baud);
  /* The ROM resets the FIFOs while changing the divider. */
  rx_ready = 0;
  tx_room = 0;
}
