#!/usr/bin/env bash
# libkesto.so exports the ten functions of its interface and nothing else of ours.
set -euo pipefail
lib="$1"
expected="AudioDevCreate AudioDevDestroy AudioDevGetInputCount AudioDevGetInputName AudioDevGetVolume AudioDevSetDriverName AudioDevSetVolume AudioDevStartRecord AudioDevStopRecord SetMusicTagsInfo"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_\(init\|fini\|edata\|end\|_bss_start\)$' | grep -v '^__bss_start$' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports of $lib:"
  echo "  expected: $expected"
  echo "  actual:   $actual"
  exit 1
fi
echo "exports ok"
