#!/usr/bin/env bash
# Rebuilds the flasher stub from source and checks that the stub text the program carries
# (src/esp/stub/esp32c3.json) is byte-identical to it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
carried=$here/../src/esp/stub/esp32c3.json
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$here/build.sh" "$tmp/esp32c3.json"
if ! cmp -s "$tmp/esp32c3.json" "$carried"; then
  echo "stub/check.sh: src/esp/stub/esp32c3.json differs from a fresh build of stub/; run stub/build.sh" >&2
  exit 1
fi
echo "stub/check.sh: the carried flasher stub matches its sources"
