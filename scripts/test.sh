#!/usr/bin/env bash
# Installs what is missing, builds kesto twice, and runs every test: all of
# them under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded
# ones (the sound-server tests among them) again under ThreadSanitizer. Any
# sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --tests

jobs=$(nproc)
# The server tests start private PulseAudio daemons (scripts/pulse-test-server.sh)
# in folders under this one; whatever happens, none outlives the run.
KESTO_PULSE_ROOT=$(mktemp -d /tmp/kesto-pulse-run.XXXXXX)
export KESTO_PULSE_ROOT
stop_test_servers() {
    for d in "$KESTO_PULSE_ROOT"/*/; do
        if [ -d "$d" ]; then bash scripts/pulse-test-server.sh stop "$d"; fi
    done
    rm -rf "$KESTO_PULSE_ROOT"
}
trap stop_test_servers EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# A warning fails the build (KESTO_WERROR, set here whatever its default).
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_SANITIZE=address -DKESTO_WERROR=ON
cmake --build build-asan -j "$jobs"
summary=$(mktemp)
# The tests against a real daemon run after the others, two at a time (one
# on a machine of two cores or fewer): each daemon has to keep real time,
# which a machine busy with every other test does not give it.
server_jobs=2
if [ "$jobs" -le 2 ]; then server_jobs=1; fi
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE server | tee -a "$summary"
ctest --test-dir build-asan --output-on-failure -j "$server_jobs" -L server | tee -a "$summary"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTO_SANITIZE=thread -DKESTO_BENCH=OFF \
  -DKESTO_WERROR=ON
cmake --build build-tsan -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threaded -LE server | tee -a "$summary"
ctest --test-dir build-tsan --output-on-failure -j "$server_jobs" -L server | tee -a "$summary"

# The Debian packages, checked by lintian, unpacked into scratch roots, used as an integrator would.
bash scripts/package-check.sh | tee -a "$summary"

# The README's commands, as a user pastes them, against the package's build.
KESTO_BUILD=${KESTO_PACKAGE_BUILD:-build-package} bash scripts/readme-check.sh | tee -a "$summary"

# The tag rewriter's fuzzer, for KESTO_FUZZ_SECONDS (60 by default).
bash scripts/fuzz.sh

# One closing line for the whole run: every ctest test and every check
# (the fuzzer, which fails the run on any finding, counts as one).
total=$(awk '/tests passed, .* tests failed out of/ {n += $NF} /^[0-9]+ passed, [0-9]+ failed$/ {n += $1} END {print n + 1}' "$summary")
rm -f "$summary"
echo "$total passed, 0 failed"
