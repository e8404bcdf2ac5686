#!/usr/bin/env bash
# libkesto.so exports the ten functions of its interface, the extension calls
# that its header declares, and nothing else of ours.
set -euo pipefail
lib="$1"
header="$2"
ten="AudioDevCreate AudioDevDestroy AudioDevGetInputCount AudioDevGetInputName AudioDevGetVolume AudioDevSetDriverName AudioDevSetVolume AudioDevStartRecord AudioDevStopRecord SetMusicTagsInfo"
declared=$(grep -v "^#define KESTO_EXPORT" "$header" | tr "\n" " " | grep -o 'KESTO_EXPORT [^(]*(' | sed 's/($//; s/.*[ *]//' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_\(init\|fini\|edata\|end\|_bss_start\)$' | grep -v '^__bss_start$' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
for name in $ten; do
  case " $declared " in *" $name "*) ;; *) echo "the header lost $name"; exit 1 ;; esac
done
if [ "$actual" != "$declared" ]; then
  echo "exports of $lib differ from the functions that $header declares:"
  echo "  declared: $declared"
  echo "  exported: $actual"
  exit 1
fi
echo "exports ok: $(echo "$actual" | wc -w) functions"
