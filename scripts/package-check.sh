#!/usr/bin/env bash
# Builds the Debian package from the tree, unpacks it into a scratch root (no
# system change) and checks it as an integrator would use it: the files and
# sonames, runpaths free of the build folder, the declared dependencies, the
# README's C example built against the installed kesto.pc and run, a CMake
# project using find_package(kesto), and the installed host.
# Prints "N passed, N failed" and exits non-zero when a check fails.
set -uo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${KESTO_PACKAGE_BUILD:-build-package}
jobs=$(nproc)

passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@" >"$scratch/last.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    sed 's/^/     /' "$scratch/last.log" | tail -20
  fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTO_TESTS=OFF -DKESTO_BENCH=OFF >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || { tail -40 "$scratch/build.log"; exit 1; }
rm -f "$build"/kesto_*.deb
(cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$build"/kesto_*.deb)
echo "package: $deb"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
libdir=$root/usr/lib/$multiarch

has_files() {
  for f in usr/bin/kesto usr/include/kesto/kesto.h "usr/lib/$multiarch/libkesto.so" \
           "usr/lib/$multiarch/libkesto.so.0" "usr/lib/$multiarch/libkesto_platform.so.0" \
           "usr/lib/$multiarch/libkesto_aac.so" \
           "usr/lib/$multiarch/pkgconfig/kesto.pc" "usr/lib/$multiarch/cmake/kesto/kestoConfig.cmake" \
           usr/share/doc/kesto/README.md; do
    [ -e "$root/$f" ] || { echo "missing $f"; return 1; }
  done
}
check "the package holds the libraries, header, host, pkg-config and CMake files, docs" has_files

sonames() {
  readelf -d "$libdir/libkesto.so" | grep -q 'SONAME.*\[libkesto\.so\.0\]' &&
    readelf -d "$libdir/libkesto_platform.so.0" | grep -q 'SONAME.*\[libkesto_platform\.so\.0\]' &&
    [ "$(readlink "$libdir/libkesto.so")" = libkesto.so.0 ]
}
check "versioned sonames, libkesto.so links to libkesto.so.0" sonames

runpaths() {
  local f
  for f in "$root/usr/bin/kesto" "$libdir"/libkesto*.so.0; do
    readelf -d "$f" | grep -E 'RPATH|RUNPATH' | tee /dev/stderr | grep -qF "$src" && return 1
    readelf -d "$f" | grep -E 'RPATH|RUNPATH' | grep -q 'ORIGIN' || return 1
  done
  return 0
}
check "runpaths are \$ORIGIN-relative, without the build folder" runpaths

depends() {
  local d
  d=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $d"
  for p in libmp3lame0 libsndfile1 libsoxr0 libpulse0 libpipewire-0.3-0 libavcodec libavformat libavutil libcairo2 libc6; do
    grep -q "$p" <<<"$d" || { echo "no dependency on $p"; return 1; }
  done
}
check "the package declares its run-time dependencies" depends

# apt resolves the declared dependencies (a simulation: nothing is installed).
apt_installs() { apt-get install --simulate "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"; }
check "apt-get install ./kesto_*.deb resolves (simulated)" apt_installs

# The README's C example, exactly as the README shows it.
awk '/^```c$/ {on = 1; next} /^```$/ {if (on) exit} on' README.md >"$scratch/example.c"
pc() { PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config "$@" kesto; }
build_example() {
  [ -s "$scratch/example.c" ] || { echo "no C example in README.md"; return 1; }
  cc -std=c99 -Wall -Wextra -pedantic -Werror "$scratch/example.c" -o "$scratch/example" \
    $(pc --cflags) $(pc --libs) -Wl,-rpath,"$libdir"
}
same_example() { diff -u docs/example.c "$scratch/example.c"; }
check "the README's C example is docs/example.c" same_example
check "the README's C example builds against the installed kesto.pc with no warning" build_example

run_example() {
  rm -rf "$scratch/rec"
  mkdir -p "$scratch/rec"
  "$scratch/example" "$scratch/rec" || return 1
  local n=0 f
  for f in "$scratch"/rec/*.mp3; do
    [ -e "$f" ] || continue
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$f" || return 1
    n=$((n + 1))
  done
  [ "$n" -ge 1 ]
}
check "the example records MP3 files that ffprobe reads" run_example

find_package_project() {
  rm -rf "$scratch/cmakeuser"
  mkdir -p "$scratch/cmakeuser"
  cp "$scratch/example.c" "$scratch/cmakeuser/example.c"
  cat >"$scratch/cmakeuser/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(kesto_user C)
find_package(kesto 0.1 REQUIRED)
add_executable(example example.c)
target_link_libraries(example PRIVATE kesto::kesto)
EOF
  cmake -S "$scratch/cmakeuser" -B "$scratch/cmakeuser/build" -DCMAKE_PREFIX_PATH="$root/usr" \
    -DCMAKE_C_STANDARD=99 -DCMAKE_C_FLAGS="-Wall -Wextra -pedantic -Werror" &&
    cmake --build "$scratch/cmakeuser/build"
}
check "a CMake project builds with find_package(kesto) and kesto::kesto" find_package_project

installed_host() {
  "$root/usr/bin/kesto" --version && "$root/usr/bin/kesto" devices
}
check "the installed host loads the installed library" installed_host

installed_m4a() {
  mkdir -p "$scratch/m4a"
  "$root/usr/bin/kesto" record --system --folder "$scratch/m4a" --ext m4a --seconds 8 --speed 4 || return 1
  local f
  for f in "$scratch"/m4a/*.m4a; do
    ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$f" | grep -qx aac || return 1
  done
  ls "$scratch"/m4a/*.m4a
}
check "the installed host records M4A through the installed AAC plugin" installed_m4a

installed_picture() {
  "$root/usr/bin/kesto" overview "$scratch"/m4a/*.m4a -o "$scratch/m4a/overview.png" &&
    ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$scratch/m4a/overview.png" |
      grep -qx "png,1280,480"
}
check "the installed host draws a picture through the installed picture module" installed_picture

# The header's version macros, the project's version, the package's, the
# pkg-config file's and the host's agree.
versions() {
  local project header
  project=$(sed -n 's/^project(kesto VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  header=$(awk '/#define KESTO_VERSION_(MAJOR|MINOR|PATCH)/ {v = v (v == "" ? "" : ".") $3} END {print v}' \
    recorder/kesto.h)
  echo "project $project, kesto.h $header"
  [ -n "$project" ] && [ "$project" = "$header" ] &&
    [ "$(dpkg-deb -f "$deb" Version)" = "$project" ] &&
    [ "$(pc --modversion)" = "$project" ] &&
    [ "$("$root/usr/bin/kesto" --version)" = "kesto $project" ]
}
check "the version macros of kesto.h match the project, package, kesto.pc and host" versions

# The same checks on a plain install into a prefix of its own.
root=$scratch/prefix
cmake --install "$build" --prefix "$root/usr" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
libdir=$root/usr/lib/$multiarch
check "cmake --install: the libraries, header, host, pkg-config and CMake files, docs" has_files
check "cmake --install: versioned sonames" sonames
check "cmake --install: runpaths are \$ORIGIN-relative, without the build folder" runpaths
check "cmake --install: the C example builds against the installed kesto.pc" build_example
check "cmake --install: the example records MP3 files" run_example
check "cmake --install: a CMake project builds with find_package(kesto)" find_package_project
check "cmake --install: the installed host loads the installed library" installed_host
check "cmake --install: the installed host draws a picture" installed_picture

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
