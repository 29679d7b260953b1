#!/usr/bin/env bash
# Builds the flasher stub and writes its stub text (JSON).
#   stub/build.sh [OUT.json [WORKDIR]]
# OUT defaults to the text the program carries; WORKDIR keeps the ELF and map for a look.
# Same sources and toolchain (Debian 12's gcc-riscv64-unknown-elf) give the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../src/esp/stub/esp32c3.json}
if [ -n "${2:-}" ]; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

flags=(
  -march=rv32imc -mabi=ilp32 -Os -std=c11 -g0
  -nostdlib -ffreestanding -fno-common -ffunction-sections -fdata-sections
  -fno-tree-loop-distribute-patterns  # keep mem.c from calling itself
  -Wall -Wextra -Werror
  "-ffile-prefix-map=$here=stub"
)
cd "$here"
riscv64-unknown-elf-gcc "${flags[@]}" \
  -Wl,-L,"$here" -Wl,-T,stub.ld -Wl,--gc-sections -Wl,--build-id=none -Wl,-Map,"$work/stub.map" \
  -o "$work/stub.elf" start.S main.c reply.c flash_params.c serial.c slip.c flash_write.c flash_read.c mem.c -lgcc
python3 "$here/stub2json.py" "$work/stub.elf" > "$out.tmp"
mv "$out.tmp" "$out"
