#!/usr/bin/env bash
# Installs the build and test dependencies that are missing. Quick when all are there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ccache pkg-config clang-16 libclang-rt-16-dev lld-16
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libicu-dev
  libgtest-dev libgmock-dev
  ffmpeg nginx libnginx-mod-rtmp libnginx-mod-stream openssl
  curl chromium
  # The default-browser opener.
  xdg-utils
  # Global hotkeys (X11 over XCB); the tests' X server and their XTest key presser.
  libx11-dev libxcb1-dev libxcb-xkb-dev xvfb libxtst-dev
  # Feedback sounds (ALSA).
  libasound2-dev
  # The desktop window and tray modules, and the check of the autostart entry.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev desktop-file-utils
  # The tray tests: a session bus of their own and a fake watcher on it.
  dbus-daemon python3-dbus python3-gi
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

echo "install-deps: installing ${missing[*]}"
# Refresh the package lists only when a package cannot be found in them.
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
# nginx's packaged service is not wanted: tests start their own instances.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
