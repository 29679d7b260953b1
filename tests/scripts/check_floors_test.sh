#!/usr/bin/env bash
# The floors check over small trees made for it: a clean tree passes; an include from a higher
# floor, a folder with no floor and a relative include out of its folder each fail, named.
set -euo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-floors"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {
  mkdir -p "$(dirname "$tree/$1")"
  printf '%s\n' "${@:2}" >"$tree/$1"
}
fails=0
expect() {  # expect pass|fail TEXT
  local out rc=0
  out=$("$check" "$tree" 2>&1) || rc=$?
  if [[ "$1" == pass && $rc -ne 0 ]] || [[ "$1" == fail && $rc -eq 0 ]] || [[ "$out" != *"$2"* ]]; then
    echo "expected $1 with \"$2\", got status $rc:"
    echo "$out"
    fails=$((fails + 1))
  fi
}

put util/error.h '#pragma once'
put platform/fd.h '#include "util/error.h"'
put syncer/manager.cpp '#include "syncer/manager.h"' '#include "library/library.h"' '#include "device/runner.h"' \
  '#include <httplib.h>' '#include "beside.h"'
put desktop/server.cpp '#include "flasher/manager.h"' '#include "util/error.h"'
put main.cpp '#include "startup.h"' '#include "desktop/server.h"'
expect pass "floors: 5 files, none includes from a higher floor"

put syncer/fetch.cpp '// a fetch' '#include "desktop/server.h"'
expect fail "syncer/fetch.cpp:2: includes desktop/server.h, floor 6, from syncer on floor 4"
put util/log.cpp '  #  include "startup.h"'
expect fail "util/log.cpp:1: includes startup.h, floor 7, from util on floor 0"
rm "$tree/syncer/fetch.cpp" "$tree/util/log.cpp"

put gadget/thing.cpp '#include "util/error.h"'
expect fail "gadget/thing.cpp: gadget has no floor"
rm -r "$tree/gadget"

put library/index.cpp '#include "../desktop/server.h"'
expect fail "library/index.cpp:1: includes ../desktop/server.h by a relative path out of its folder"
rm "$tree/library/index.cpp"

expect pass "none includes from a higher floor"
if ((fails > 0)); then
  echo "$fails failed"
  exit 1
fi
echo "check-floors: every case as expected"
