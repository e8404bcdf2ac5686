#!/usr/bin/env bash
# Builds the Debian packages from the tree (libkesto0, libkesto-dev, kesto,
# python3-kesto), checks them with lintian, unpacks them into scratch roots
# (no system change) and checks them as an integrator would use them: the
# files and sonames, runpaths free of the build folder, the declared
# dependencies, the installed host with only the run-time packages, the
# manual page, the README's C example built against the installed kesto.pc
# and run, a CMake project using find_package(kesto), and the README's
# Python block over the installed module (and over `pip install ./python`).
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

# Built as Debian builds its packages: the flags of dpkg-buildflags, with
# every hardening feature (given on the command line, so that a build folder
# made before takes them too).
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $(flags CPPFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DKESTO_TESTS=OFF -DKESTO_BENCH=OFF >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || { tail -40 "$scratch/build.log"; exit 1; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; exit 1; }
version=$(sed -n 's/^project(kesto VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
packages="libkesto0_${version}_$arch.deb libkesto-dev_${version}_$arch.deb kesto_${version}_$arch.deb python3-kesto_${version}_all.deb"
debs=()
for p in $packages; do
  [ -f "$build/$p" ] || { echo "cpack made no $p:"; ls "$build"/*.deb; exit 1; }
  debs+=("$build/$p")
done
echo "packages: ${debs[*]}"
deb() { echo "$build/$1_${version}_$([ "$1" = python3-kesto ] && echo all || echo "$arch").deb"; }

lintian_clean() {
  local out
  out=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v 'running with root privileges')
  echo "$out"
  ! grep -q '^E: ' <<<"$out"
}
check "lintian reports no error on the four packages" lintian_clean

# The loader's cache is rebuilt by the ldconfig trigger, not by scripts.
ldconfig_trigger() {
  local info
  info=$(dpkg-deb -I "$(deb libkesto0)")
  echo "$info"
  grep -qw triggers <<<"$info" && ! grep -qwE 'postinst|postrm' <<<"$info" &&
    dpkg-deb --ctrl-tarfile "$(deb libkesto0)" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'
}
check "libkesto0 has the ldconfig trigger and no maintainer script" ldconfig_trigger

# The run-time packages alone: the host finds the library by its soname
# and the plugins in the private folder.
root=$scratch/runtime
for p in libkesto0 kesto; do dpkg-deb -x "$(deb $p)" "$root"; done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
installed_host() {
  "$root/usr/bin/kesto" --version && "$root/usr/bin/kesto" devices
}
installed_m4a() {
  rm -rf "$scratch/m4a"
  mkdir -p "$scratch/m4a"
  "$root/usr/bin/kesto" record --system --folder "$scratch/m4a" --ext m4a --seconds 8 --speed 4 || return 1
  local f
  for f in "$scratch"/m4a/*.m4a; do
    ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$f" | grep -qx aac || return 1
  done
  ls "$scratch"/m4a/*.m4a
}
installed_picture() {
  "$root/usr/bin/kesto" overview "$scratch"/m4a/*.m4a -o "$scratch/m4a/overview.png" &&
    ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$scratch/m4a/overview.png" |
      grep -qx "png,1280,480"
}
no_dev_link() { [ ! -e "$root/usr/lib/$multiarch/libkesto.so" ]; }
check "libkesto0 and kesto: no unversioned link, it belongs to libkesto-dev" no_dev_link
check "libkesto0 and kesto: the host loads the library by its soname" installed_host
check "libkesto0 and kesto: the host records M4A through the plugin in the private folder" installed_m4a
check "libkesto0 and kesto: the host draws a picture through its module in the private folder" installed_picture
manual_page() {
  MANPATH=$root/usr/share/man man -w kesto | grep -qx "$root/usr/share/man/man1/kesto.1.gz" &&
    MANPATH=$root/usr/share/man MANWIDTH=80 man kesto | grep -q 'EXIT STATUS'
}
check "man kesto shows the installed manual page" manual_page

root=$scratch/root
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root"; done
libdir=$root/usr/lib/$multiarch
pydir=$root/usr/lib/python3/dist-packages

has_files() {
  local p
  for f in usr/bin/kesto usr/include/kesto/kesto.h "usr/lib/$multiarch/libkesto.so" \
           "usr/lib/$multiarch/libkesto.so.0" "usr/lib/$multiarch/libkesto_platform.so.0" \
           "usr/lib/$multiarch/kesto/libkesto_aac.so" "usr/lib/$multiarch/kesto/libkesto_overview.so" \
           "usr/lib/$multiarch/pkgconfig/kesto.pc" "usr/lib/$multiarch/cmake/kesto/kestoConfig.cmake" \
           usr/share/man/man1/kesto.1.gz usr/share/doc/kesto/README.md \
           usr/share/doc/libkesto-dev/html/index.html usr/share/doc/libkesto-dev/examples/example.c \
           usr/lib/python3/dist-packages/kesto/__init__.py; do
    [ -e "$root/$f" ] || { echo "missing $f"; return 1; }
  done
  for p in libkesto0 libkesto-dev kesto python3-kesto; do
    for f in copyright changelog.gz; do
      [ -s "$root/usr/share/doc/$p/$f" ] || { echo "missing usr/share/doc/$p/$f"; return 1; }
    done
  done
  # Plugins and modules stay out of the loader's public folder.
  ! ls "$root/usr/lib/$multiarch"/libkesto_aac.so "$root/usr/lib/$multiarch"/libkesto_overview.so 2>/dev/null
}
check "the packages hold the libraries, plugins, header, host, manual page, pkg-config and CMake files, reference manual, Python module, copyright and changelog" has_files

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

depends() {  # depends PACKAGE DEPENDENCY...
  local d p
  d=$(dpkg-deb -f "$(deb "$1")" Depends)
  echo "$1 Depends: $d"
  shift
  for p in "$@"; do
    grep -qF "$p" <<<"$d" || { echo "no dependency on $p"; return 1; }
  done
}
check "libkesto0 declares its run-time dependencies" depends libkesto0 libmp3lame0 libsndfile1 libsoxr0 libpulse0 \
  libpipewire-0.3-0 libavcodec libavformat libavutil libc6
check "kesto declares libkesto0 of its version and cairo" depends kesto "libkesto0 (= $version)" libcairo2 libc6
check "libkesto-dev declares libkesto0 of its version" depends libkesto-dev "libkesto0 (= $version)"
check "python3-kesto declares python3 and libkesto0" depends python3-kesto python3 libkesto0

# apt resolves the declared dependencies (a simulation: nothing is installed).
apt_installs() {
  local d abs=()
  for d in "${debs[@]}"; do abs+=("$(cd "$(dirname "$d")" && pwd)/$(basename "$d")"); done
  apt-get install --simulate "${abs[@]}"
}
check "apt-get install of the four packages resolves (simulated)" apt_installs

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

# The README's Python block over the installed module and library, and
# over the module as pip installs it from python/.
awk '/^```python$/ {on = 1; next} /^```$/ {if (on) exit} on' README.md >"$scratch/block.py"
python_block() {  # python_block MODULE_FOLDER
  rm -rf "$scratch/py"
  mkdir -p "$scratch/py"
  [ -s "$scratch/block.py" ] || { echo "no Python block in README.md"; return 1; }
  (cd "$scratch/py" && env -u KESTO_LIBRARY LD_LIBRARY_PATH="$libdir" PYTHONPATH="$1" /usr/bin/python3 "$scratch/block.py") ||
    return 1
  local n=0 f
  for f in "$scratch"/py/py-rec/*.mp3; do
    [ -e "$f" ] || continue
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$f" || return 1
    n=$((n + 1))
  done
  [ "$n" -ge 2 ]
}
check "the README's Python block runs over python3-kesto and libkesto0" python_block "$pydir"
pip_block() {
  rm -rf "$scratch/pip" "$scratch/python"
  # From a copy: setuptools builds in the source folder.
  cp -r python "$scratch/python" &&
    /usr/bin/python3 -m pip install --quiet --no-deps --no-build-isolation --no-index --target "$scratch/pip" \
      "$scratch/python" &&
    python_block "$scratch/pip"
}
check "pip install ./python: the README's Python block runs over it" pip_block

# The header's version macros, the project's version, the package's, the
# pkg-config file's and the host's agree.
versions() {
  local project header
  project=$(sed -n 's/^project(kesto VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  header=$(awk '/#define KESTO_VERSION_(MAJOR|MINOR|PATCH)/ {v = v (v == "" ? "" : ".") $3} END {print v}' \
    recorder/kesto.h)
  echo "project $project, kesto.h $header"
  [ -n "$project" ] && [ "$project" = "$header" ] &&
    [ "$(dpkg-deb -f "$(deb libkesto0)" Version)" = "$project" ] &&
    [ "$(pc --modversion)" = "$project" ] &&
    [ "$("$root/usr/bin/kesto" --version)" = "kesto $project" ]
}
check "the version macros of kesto.h match the project, package, kesto.pc and host" versions

# The same checks on a plain install into a prefix of its own.
root=$scratch/prefix
cmake --install "$build" --prefix "$root/usr" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; exit 1; }
libdir=$root/usr/lib/$multiarch
check "cmake --install: the libraries, plugins, header, host, pkg-config and CMake files, docs" has_files
check "cmake --install: versioned sonames" sonames
check "cmake --install: runpaths are \$ORIGIN-relative, without the build folder" runpaths
check "cmake --install: the C example builds against the installed kesto.pc" build_example
check "cmake --install: the example records MP3 files" run_example
check "cmake --install: a CMake project builds with find_package(kesto)" find_package_project
check "cmake --install: the installed host loads the installed library" installed_host
check "cmake --install: the installed host records M4A through the plugin in kesto/" installed_m4a
check "cmake --install: the installed host draws a picture" installed_picture
check "cmake --install: the README's Python block runs over the installed module" python_block \
  "$root/usr/lib/python3/dist-packages"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
