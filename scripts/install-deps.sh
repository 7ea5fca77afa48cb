#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and quiet:
# does nothing when all packages are already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev ffmpeg
  libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libjpeg62-turbo-dev
  libsdl2-dev
  qt6-base-dev qt6-qpa-plugins qt6-svg-dev libgl-dev fonts-liberation fonts-noto-cjk
  xvfb xauth dbus dbus-x11 libglib2.0-bin xdotool libxcb1-dev
  libcairo2-dev libpango1.0-dev libxcb-shm0-dev
  libmfx-dev libva-dev
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
