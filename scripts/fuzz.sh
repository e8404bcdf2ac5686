#!/usr/bin/env bash
# Builds the tag rewriter's libFuzzer target with clang (apart from the gcc
# build) and runs it for a bounded time: KESTO_FUZZ_SECONDS, 60 by default;
# 0 only builds it and replays the seed corpus. Any crash, sanitizer report or
# failed property ends the run with a non-zero status and leaves the input
# as build-fuzz/crash-*. Afterwards the corpus is replayed once more with the
# rewritten files kept, and mutagen must read the tag of every one.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KESTO_FUZZ_SECONDS:-60}
cxx=${KESTO_FUZZ_CXX:-clang++-14}
out=build-fuzz
mkdir -p "$out/corpus"

"$cxx" -std=c++17 -g -O1 -I. -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  fuzz/TagRewriterFuzzer.cpp files/TagRewriter.cpp files/RecordingLock.cpp $(pkg-config --cflags --libs lame) \
  -o "$out/tag_rewriter_fuzzer"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
if [ "$seconds" -eq 0 ]; then
  "$out/tag_rewriter_fuzzer" -runs=0 fuzz/corpus
else
  # New inputs go into the build folder's corpus; the seeds in the repo stay as they are.
  "$out/tag_rewriter_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" fuzz/corpus
fi

kept="$out/kept"
rm -rf "$kept" && mkdir -p "$kept"
KESTO_FUZZ_KEEP="$kept" "$out/tag_rewriter_fuzzer" -runs=0 "$out/corpus" fuzz/corpus > "$out/replay.log" 2>&1
/usr/bin/python3 - "$kept" <<'PY'
import os, sys
from mutagen.id3 import ID3
folder = sys.argv[1]
names = sorted(os.listdir(folder))
bad = []
for name in names:
    try:
        ID3(os.path.join(folder, name))
    except Exception as e:
        bad.append("%s: %s" % (name, e))
print("mutagen read the tags of %d rewritten files, %d failed" % (len(names), len(bad)))
for line in bad[:20]:
    print(line)
sys.exit(1 if bad or not names else 0)
PY
