#!/usr/bin/env bash
# Installs the Debian packages that are missing. Quick when all are there.
#   install-deps.sh run    what building and running the program needs (make run)
#   install-deps.sh test   that, and what the tests, fuzzing and benchmarks need (make test)
set -euo pipefail

# Building and running the program.
RUN_PACKAGES=(
  make cmake pkg-config clang-16
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libicu-dev
  # The CA bundle the TLS client trusts (rtmps:// destinations, the update manifest).
  ca-certificates
  # Global hotkeys (X11 over XCB) and their feedback sounds (ALSA).
  libx11-dev libxcb1-dev libxcb-xkb-dev libasound2-dev
  # The desktop window and tray modules.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # The default-browser opener.
  xdg-utils
)

# The tests, fuzzing and benchmarks, on top of the above.
TEST_PACKAGES=(
  build-essential ccache lld-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev
  # The peers: a publisher, RTMP(S) destinations and HTTPS servers, clients.
  ffmpeg nginx libnginx-mod-rtmp libnginx-mod-stream openssl curl chromium
  # An X server of the tests' own and their key presser; the check of the autostart entry.
  xvfb libxtst-dev desktop-file-utils
  # The tray and notification tests: a session bus of their own and fake services on it.
  dbus-daemon python3-dbus python3-gi
  # make stress: its reports, and the loopback of its network namespace.
  python3 iproute2
)

case "${1:-test}" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac

# One query for the whole list; what it does not report installed is missing.
installed=" $(dpkg-query -W -f='${db:Status-Abbrev}${Package}\n' "${PACKAGES[@]}" 2>/dev/null |
  sed -n 's/^[a-z]i *//p' | tr '\n' ' ' || true) "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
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
if [[ " ${missing[*]} " == *" nginx "* ]] && command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
fi
