#!/usr/bin/env bash
# Installs the Debian packages the build, the app and the tests need, when any is missing.
set -euo pipefail
want=(
  build-essential cmake ninja-build pkg-config python3 clang clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev nlohmann-json3-dev libidn2-dev libbrotli-dev
  libayatana-appindicator3-1 libayatana-appindicator3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  desktop-file-utils xdg-utils dbus dbus-x11 libglib2.0-bin at-spi2-core
  xvfb xauth openbox dunst xdotool wmctrl x11-utils imagemagick gdb iproute2 strace
)
if [ "${1:-}" = "--runtime" ]; then
  want=(libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 desktop-file-utils xdg-utils
        build-essential cmake ninja-build pkg-config python3
        libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev nlohmann-json3-dev libidn2-dev libbrotli-dev
        libayatana-appindicator3-dev)
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
