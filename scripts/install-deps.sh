#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (passwd: the root-only tests make
# a login account with useradd; ccache keeps compiled objects for the next build; the X server,
# tray host, notification daemon and xdotool run the GUI tests; clang, bpftool and libbpf build
# the driver's kernel gate). Safe to run again. With --bench, also the benchmarks' outside
# anchors (gmime, which the MIME bench parses the same bytes with).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlcipher-dev sqlcipher
  libssl-dev openssl osslsigncode libcurl4-openssl-dev libcrypto++-dev zlib1g-dev
  libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libboost-iostreams-dev libboost-regex-dev libboost-date-time-dev libboost-thread-dev
  nlohmann-json3-dev
  tinyproxy microsocks
  passwd
  libbpf-dev clang bpftool
  libwxgtk3.2-dev libwxgtk-webview3.2-dev libwebkit2gtk-4.0-dev libgtk-3-dev libnotify-dev libtinyxml-dev
  xvfb xauth trayer dunst dbus-x11 xdotool imagemagick
)
case "${1:-}" in
  --bench) packages+=(libgmime-3.0-dev) ;;
  "") ;;
  *) echo "usage: $0 [--bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
