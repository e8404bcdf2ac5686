#!/usr/bin/env bash
# Checks that every result code of recorder/kesto.h is in the README's
# tables, then runs the README's shell blocks (```sh) and Python blocks
# (```python) in order in one shell,
# as a user pasting them after the set-up would, with a scratch home folder. Needs the
# build of scripts/main-job.sh or scripts/test.sh in build/ or KESTO_BUILD.
# Prints "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
build=${KESTO_BUILD:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The commands are spelled for build/out; point build/ at the build to test.
work=$scratch/repo
mkdir -p "$work/build"
ln -s "$(cd "$build" && pwd)/out" "$work/build/out"
for f in docs recorder python; do ln -s "$PWD/$f" "$work/$f"; done

# Python blocks (```python) run in their place with /usr/bin/python3.
awk '/^```sh$/ {on = 1; n++; printf "echo \"README block %d\"\n", n; next}
     /^```python$/ {on = 2; n++; printf "echo \"README block %d\"\n/usr/bin/python3 - <<'"'"'KESTO_PYTHON_BLOCK'"'"'\n", n; next}
     /^```$/ {if (on == 2) print "KESTO_PYTHON_BLOCK"; on = 0; next}
     on' README.md >"$scratch/blocks.sh"
blocks=$(grep -c '^echo "README block' "$scratch/blocks.sh")
# Every result code of recorder/kesto.h has its row in the README's tables
# (the error-event statuses -4, -7 and -8 are told under the first table).
missing=0
for v in $(sed -n 's/^ *kTag[A-Za-z]* *= *\(-\{0,1\}[0-9]*\).*/\1/p' recorder/kesto.h); do
  grep -qE "^\| ([0-9-]+, )*$v(, [0-9-]+)* \|" README.md || { echo "README: no row for SetMusicTagsInfo's $v"; missing=1; }
done
for v in $(sed -n 's/^ *kAudioDev\(OK\|Err[A-Za-z]*\) *= *\(-\{0,1\}[0-9]*\).*/\2/p' recorder/kesto.h); do
  case $v in
  -4 | -7 | -8) grep -qF "carry $v (" README.md || grep -qF "), $v (" README.md || grep -qF "and $v (" README.md ;;
  *) grep -qE "^\| $v \|" README.md ;;
  esac || { echo "README: result code $v of recorder/kesto.h is not told"; missing=1; }
done
if [ "$missing" -ne 0 ]; then
  echo "0 passed, 1 failed"
  exit 1
fi

if [ "$blocks" -eq 0 ]; then
  echo "no shell blocks in README.md"
  echo "0 passed, 1 failed"
  exit 1
fi

# A block passes when it runs without error and without a warning (the C
# example's compiler, kesto's own "warning:" lines).
if (cd "$work" && HOME=$scratch/home bash -euo pipefail "$scratch/blocks.sh") >"$scratch/out.log" 2>&1 &&
  ! grep -n 'warning' "$scratch/out.log"; then
  echo "README: $blocks shell blocks ran"
  echo "1 passed, 0 failed"
else
  tail -40 "$scratch/out.log"
  echo "0 passed, 1 failed"
  exit 1
fi
