#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --test, the tests) need.
# As root it runs apt-get; otherwise it names what is missing and stops.
set -euo pipefail

# pkg-config and libpq-dev: 517cli's central record (without them 517cli
# builds, and says the central record is not available).
packages=(cmake g++ make libwxgtk3.2-dev libgtest-dev groff-base ghostscript desktop-file-utils xdg-utils
          pkg-config libpq-dev)
if [ "${1:-}" = "--test" ]; then
  # postgresql: the server the central record's tests start for themselves.
  # qemu-system-x86 and busybox-static: the guest of the real-driver tests
  # (its kernel comes as a Debian package too, scripts/guest-prepare.sh).
  packages+=(xvfb xauth dbus at-spi2-core libatk-adaptor python3 python3-pyatspi binutils srecord zip clang libclang-rt-14-dev lintian
             postgresql qemu-system-x86 busybox-static)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing: ${missing[*]}" >&2
  echo "Install them as root:  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
