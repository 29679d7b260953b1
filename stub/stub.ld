/* Memory layout of the stub.
 * SRAM1 is seen at 0x3FC80000 on the data bus and at 0x40380000 on the instruction bus
 * (ESP32-C3 TRM, System and Memory). The ROM download mode keeps 0x3FCCAE00 and above for its
 * buffers, stack and data (the ROM's memory use as published with the SDK's ROM linker scripts,
 * esp32c3.rom.ld), so code, data, bss and our own stack all stay below that. Code and data share the physical SRAM and must not overlap:
 * data starts where the code ends. */
INCLUDE rom.ld

IRAM_TO_DRAM = 0x700000;
FREE_END = 0x3FCCAE00;

ENTRY(stub_start)

SECTIONS
{
  .text 0x40380000 : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    . = ALIGN(4);
  }

  .data ALIGN(ADDR(.text) + SIZEOF(.text) - IRAM_TO_DRAM, 4) : {
    *(.rodata .rodata.* .srodata .srodata.*)
    *(.data .data.* .sdata .sdata.*)
    . = ALIGN(4);
  }

  .bss (NOLOAD) : ALIGN(16) {
    _bss_start = .;
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(16);
    _bss_end = .;
  }

  /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note*) }
}

ASSERT(_bss_end <= FREE_END, "the stub reaches into memory the ROM keeps")
ASSERT(SIZEOF(.data) > 0, "the data segment must not be empty")
