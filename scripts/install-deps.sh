#!/usr/bin/env bash
# Installs, with apt-get, whatever of kesto's build and test dependencies is
# missing on a Debian 12 machine. Run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libmp3lame-dev libavcodec-dev libavformat-dev libavutil-dev libsndfile1-dev libsoxr-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcairo2-dev libfontconfig-dev fonts-dejavu-core
  ffmpeg mp3val lame sox python3 python3-mutagen
  clang-14 libclang-rt-14-dev llvm-14
  libpulse-dev pulseaudio pulseaudio-utils
)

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
