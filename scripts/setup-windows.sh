#!/usr/bin/env bash
# Installs the Debian packages the Windows cross-build and its Wine tests need:
# the MinGW-w64 compiler (posix threads, for std::thread), zlib for it, Wine,
# NSIS for the installer, and the tools the end-to-end test drives the window
# with. Adds a deb-src entry for bookworm main so that wxWidgets' own Debian
# source package can be fetched (wxWidgets for Windows is not packaged).
set -euo pipefail

packages=(cmake make g++ g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine nsis zip unzip
          xvfb xauth xdotool x11-apps imagemagick dpkg-dev python3 xz-utils bzip2 googletest groff-base ghostscript libwxgtk3.2-dev)

srcfile=/etc/apt/sources.list.d/517utility-src.sources
need_src=0
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src ' /etc/apt/sources.list; then
  need_src=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing: ${missing[*]}" >&2
  [ $need_src -eq 1 ] && echo "and apt needs a deb-src entry for bookworm main" >&2
  exit 1
fi
if [ $need_src -eq 1 ]; then
  cat >"$srcfile" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
echo "Installing: ${missing[*]}"
apt-get -o DPkg::Lock::Timeout=600 update -qq
[ ${#missing[@]} -eq 0 ] && exit 0
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
