/* ESP32-C3 registers and memory the stub touches.
 * Register addresses and bit fields: ESP32-C3 Technical Reference Manual (UART Controller,
 * USB Serial/JTAG Controller and System and Memory chapters) and the chip's register headers
 * uart_reg.h and usb_serial_jtag_reg.h. */
#pragma once
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t *)(addr))

/* UART0 (TRM, UART Controller; uart_reg.h). */
#define UART0_BASE 0x60000000u
#define UART0_FIFO REG(UART0_BASE + 0x00)
#define UART0_INT_ENA REG(UART0_BASE + 0x0C)
#define UART0_INT_CLR REG(UART0_BASE + 0x10)
#define UART0_STATUS REG(UART0_BASE + 0x1C)
#define UART0_FSM_STATUS REG(UART0_BASE + 0x6C)
#define UART0_CLK_CONF REG(UART0_BASE + 0x78)
#define UART_RXFIFO_CNT(status) ((status)&0x3FFu)
#define UART_TXFIFO_CNT(status) (((status) >> 16) & 0x3FFu)
#define UART_FIFO_SIZE 128u
#define UART_TX_STATE(fsm) (((fsm) >> 4) & 0xFu)
#define UART_SCLK_DIV_NUM(conf) (((conf) >> 12) & 0xFFu)
#define UART_SCLK_SEL(conf) (((conf) >> 20) & 0x3u)
#define UART_SCLK_APB 1u
#define UART_SCLK_XTAL 3u

/* USB Serial/JTAG controller (TRM, USB Serial/JTAG Controller; usb_serial_jtag_reg.h). */
#define USJ_BASE 0x60043000u
#define USJ_EP1 REG(USJ_BASE + 0x00)
#define USJ_EP1_CONF REG(USJ_BASE + 0x04)
#define USJ_INT_ENA REG(USJ_BASE + 0x10)
#define USJ_INT_CLR REG(USJ_BASE + 0x14)
#define USJ_WR_DONE (1u << 0)
#define USJ_IN_FREE (1u << 1)
#define USJ_OUT_AVAIL (1u << 2)
#define USJ_PACKET 64u

/* Which interface the ROM download mode talks on: the buff_uart_no byte of the ROM's
 * UartDevice record (ESP32-C3 ROM header uart.h). */
#define UART_DEVICE_BUFF_UART_NO 24
#define ROM_IFACE_UART0 0
#define ROM_IFACE_USB_SERIAL_JTAG 3
