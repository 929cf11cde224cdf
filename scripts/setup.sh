#!/usr/bin/env bash
# Installs every Debian package the recorder needs to build, run and test.
# Non-interactive and safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev lld pkg-config git
  zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  libx264-dev libjpeg62-turbo-dev libjpeg-turbo-progs libavcodec-dev libavutil-dev
  libpng-dev libasound2-dev libasound2-plugins alsa-utils
  ffmpeg flvmeta strace python3 python3-serial pngcheck u-boot-tools mtools dosfstools edid-decode unzip
  xfonts-base pcf2bdf
  python3-pil imagemagick
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
echo "setup: all packages present"
