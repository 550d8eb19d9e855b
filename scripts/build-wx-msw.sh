#!/usr/bin/env bash
# Builds wxWidgets for Windows (static, MinGW-w64) from Debian's own source
# package and prints its install prefix. The result is cached outside the
# clone, keyed by version and configure line, so a machine builds it once.
#   U517_WX_CACHE  cache root (default /var/cache/517utility-build, or
#                  $XDG_CACHE_HOME/517utility-build when not root)
#   U517_JOBS      parallel jobs (default 2: the machines are shared)
set -euo pipefail

version=3.2.2
debian_version=3.2.2+dfsg-2
host=x86_64-w64-mingw32
jobs=${U517_JOBS:-2}
configure_args=(--host=$host --build=x86_64-linux-gnu --with-msw --disable-shared --enable-pch
  --with-zlib=sys --without-libpng --without-libjpeg --without-libtiff --without-expat
  --without-regex --without-liblzma --without-opengl
  --disable-svg --disable-treelist --disable-dataviewctrl
  --disable-webview --disable-mediactrl --disable-stc --disable-richtext --disable-propgrid
  --disable-ribbon --disable-aui --disable-xrc --disable-html --disable-webrequest
  --disable-sound --disable-printarch --disable-postscript --disable-tests
  # Nothing of the network library, and none of the controls and formats the
  # program does not use: less to build.
  --disable-sockets --disable-ipc --disable-fs_inet --disable-protocol --disable-url
  --disable-dialupman --disable-joystick --disable-fswatcher --disable-debugreport
  --disable-help --disable-mshtmlhelp --disable-htmlhelp --disable-docview --disable-mdi --disable-mdidoc
  --disable-grid --disable-calendar --disable-datepick --disable-timepick --disable-wizarddlg
  --disable-animatectrl --disable-bannerwindow --disable-commandlinkbutton --disable-notifmsg
  --disable-odcombobox --disable-bmpcombobox --disable-richtooltip --disable-rearrangectrl
  --disable-splash --disable-tipdlg --disable-addremovectrl --disable-sash --disable-taskbaricon
  --disable-gif --disable-pcx --disable-iff --disable-pnm --disable-tga
  CXXFLAGS=-O2 CFLAGS=-O2)

if [ -n "${U517_WX_CACHE:-}" ]; then root=$U517_WX_CACHE
elif [ "$(id -u)" -eq 0 ]; then root=/var/cache/517utility-build
else root=${XDG_CACHE_HOME:-$HOME/.cache}/517utility-build
fi
key=$(printf '%s\n' "$debian_version" "${configure_args[@]}" "$($host-g++-posix -dumpfullversion)" | sha256sum | cut -c1-12)
dir=$root/wx-$version-$key
prefix=$dir/install
if [ -f "$dir/done" ]; then echo "$prefix"; exit 0; fi

mkdir -p "$dir"
log=$dir/build.log
echo "Building wxWidgets $version for Windows into $dir (log: $log); this takes a while." >&2
build() {
  echo "started $(date -u '+%F %T') UTC"
  set -x
  rm -rf "$dir/src" "$dir/build" "$prefix"
  mkdir -p "$dir/src" "$dir/build"
  cd "$dir/src"
  apt-get source --download-only wxwidgets3.2="$debian_version"
  tar -xf wxwidgets3.2_*.orig.tar.*
  srcdir=$(find "$dir/src" -maxdepth 1 -mindepth 1 -type d -name 'wxWidgets*' | head -1)
  cd "$dir/build"
  # The posix-thread flavour of the compiler, so that std::thread exists.
  "$srcdir/configure" --prefix="$prefix" "${configure_args[@]}" \
    CC=$host-gcc-posix CXX=$host-g++-posix
  make -j"$jobs"
  make install
  rm -rf "$dir/build" "$dir/src"
  set +x
  echo "finished $(date -u '+%F %T') UTC"
}
set +e
(set -e; build) >"$log" 2>&1
rc=$?
set -e
if [ $rc -ne 0 ]; then echo "wxWidgets build failed; see $log" >&2; tail -30 "$log" >&2; exit 1; fi
touch "$dir/done"
echo "$prefix"
