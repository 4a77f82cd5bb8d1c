#!/usr/bin/env bash
# Installs what Kelvane needs on Debian 12. Idempotent and quick when all is
# present: apt is only asked for what is missing. Run as root (or with sudo
# available).
#   install-deps.sh          everything: build, run, every test stage, the
#                            Windows build and its installer
#   install-deps.sh --run    only what building the program and running it
#                            (or its headless demo) need
set -euo pipefail

run_packages=(
  # building the program
  build-essential cmake ninja-build pkg-config
  qtbase5-dev libqt5x11extras5-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  libswscale-dev libturbojpeg0-dev libsodium-dev
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev
  ca-certificates fonts-noto-cjk
  # the headless demo: a virtual desktop, its demo provider and screenshot
  xvfb openbox trayer xcompmgr xdotool x11-utils x11-xserver-utils
  python3 imagemagick curl
)
test_packages=(
  libxcb-xtest0-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3-pil python3-yaml openssl
  # a private session bus and the two ways a desktop shortcut calls the program
  dbus-daemon dbus-bin libglib2.0-bin
  # the Windows half of the platform layer, cross-compiled and run under Wine
  g++-mingw-w64-x86-64 wine64
  # Wine's NTLM sign-in (a proxy that wants the Windows user's own) runs ntlm_auth
  winbind
  # the whole program for Windows: sources of the libraries, their builds, the zip
  dpkg-dev nasm zip
  # the Windows installer
  nsis
  # a desktop of several monitors, one left of the primary (Xorg's dummy driver)
  xserver-xorg-core xserver-xorg-video-dummy
  # the Wayland desk: headless sway, Xwayland, the Screenshot portal (-wlr
  # answers it only beside -gtk), the PipeWire that -wlr starts with
  sway swaybg xwayland grim xdg-desktop-portal xdg-desktop-portal-wlr xdg-desktop-portal-gtk
  pipewire wireplumber util-linux
  # the KDE Plasma desk: kwin with its Xwayland, the KDE portal (GlobalShortcuts)
  kwin-wayland xdg-desktop-portal-kde
  # the GNOME desk: headless gnome-shell (its Screenshot service) and its portal
  gnome-shell mutter xdg-desktop-portal-gnome
  # fuzzing and sanitizers
  clang libclang-rt-14-dev
)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [--run]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
