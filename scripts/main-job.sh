#!/usr/bin/env bash
# The main job: installs what is missing, builds kesto, and records the demo
# programme of the simulated machine's sound output into MP3 files split at
# silences, then lists the files made.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTO_TESTS=OFF -DKESTO_BENCH=OFF
cmake --build build

out=${KESTO_OUT:-recordings}
mkdir -p "$out"
if ./build/out/kesto record --help >/dev/null 2>&1; then
  ./build/out/kesto record --system --folder "$out" --ext mp3 --silence 2000 --seconds 40 --speed 4
  echo "Files made in $out:"
  ls -l "$out"
else
  ./build/out/kesto devices
fi
