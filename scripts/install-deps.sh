#!/usr/bin/env bash
# Installs, with apt-get, whatever of kesto's build and test dependencies is
# missing on a Debian 12 machine. Run as root.
#   install-deps.sh           what the build, the tests against PulseAudio
#                             and the benchmarks need
#   install-deps.sh --tests   also PipeWire, which the server tests run too
#                             (kept out of the plain install: on a desktop
#                             that runs PulseAudio, installing pipewire-pulse
#                             offers the session a second server)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libmp3lame-dev libavcodec-dev libavformat-dev libavutil-dev libsndfile1-dev libsoxr-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcairo2-dev libfontconfig-dev fonts-dejavu-core libtag1-dev doxygen
  ffmpeg mp3val lame sox python3 python3-mutagen python3-pytest python3-setuptools python3-pip
  man-db lintian
  clang-14 libclang-rt-14-dev llvm-14
  libpulse-dev pulseaudio pulseaudio-utils
  libpipewire-0.3-dev
)
if [ "${1:-}" = --tests ]; then
  # pipewire-bin: pw-cli, pw-dump, pw-metadata, pw-play, pw-record and
  # pw-loopback, which the native PipeWire tests and benchmarks drive.
  packages+=(pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
