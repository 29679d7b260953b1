/* ESP32-C3 ROM entry points, from the chip vendor SDK's ROM linker scripts esp32c3.rom.ld and
 * esp32c3.rom.api.ld (the same in every ROM revision of the chip). */
esp_rom_spiflash_attach = 0x40000164;
esp_rom_spiflash_unlock = 0x40000140;
esp_rom_spiflash_erase_sector = 0x40000128;
esp_rom_spiflash_write = 0x4000012c;
esp_rom_spiflash_read = 0x40000130;
esp_rom_spiflash_config_param = 0x40000134;
MD5Init = 0x40000614;
MD5Update = 0x40000618;
MD5Final = 0x4000061c;
tinfl_decompress = 0x400000f4;
GetUartDevice = 0x400000b0;
uart_div_modify = 0x40000088;
ets_get_apb_freq = 0x40000580;
ets_get_xtal_freq = 0x40000598;
ets_delay_us = 0x40000050;
