#!/usr/bin/env python3
"""Turns the stub's ELF into the stub text the host uploads.

The text is a JSON object: "entry", "text" (Base64, standard alphabet), "text_start", "data",
"data_start" and "bss_start", numbers in decimal. Only the standard library is used.
"""
import base64
import json
import struct
import sys


def sections(elf):
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        sys.exit("not a little-endian 32-bit ELF")
    (entry,) = struct.unpack_from("<I", elf, 24)
    shoff, = struct.unpack_from("<I", elf, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 46)
    headers = [struct.unpack_from("<IIIIIIIIII", elf, shoff + i * shentsize) for i in range(shnum)]
    names_off = headers[shstrndx][4]
    found = {}
    for name, kind, _flags, addr, off, size, *_ in headers:
        end = elf.index(b"\0", names_off + name)
        label = elf[names_off + name:end].decode()
        # SHT_NOBITS (8) has no bytes in the file.
        found[label] = (addr, b"" if kind == 8 else elf[off:off + size])
    return entry, found


def main():
    with open(sys.argv[1], "rb") as f:
        elf = f.read()
    entry, found = sections(elf)
    text_start, text = found[".text"]
    data_start, data = found[".data"]
    bss_start = found[".bss"][0] if ".bss" in found else data_start + len(data)
    for name, start, blob in ((".text", text_start, text), (".data", data_start, data)):
        if start % 4 or len(blob) % 4 or not blob:
            sys.exit(f"{name} must be non-empty, start on a word and hold whole words")
    if text_start + len(text) - 0x700000 > data_start:
        sys.exit("code and data overlap in SRAM")
    stub = {
        "entry": entry,
        "text": base64.b64encode(text).decode(),
        "text_start": text_start,
        "data": base64.b64encode(data).decode(),
        "data_start": data_start,
        "bss_start": bss_start,
    }
    json.dump(stub, sys.stdout, indent=1)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
