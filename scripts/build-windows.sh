#!/usr/bin/env bash
# Builds the Windows program on Debian and proves it under Wine:
#   1. installs the packages (MinGW-w64, Wine, NSIS, ...),
#   2. builds wxWidgets for Windows once per machine (cached outside the clone),
#   3. cross-compiles into ./build-windows,
#   4. packs the installer 517Utility-1.0-win64-setup.exe and the portable zip
#      517Utility-1.0-win64.zip into ./build-windows,
#   5. runs the Windows tests under Wine, the installer's among them (ctest;
#      a private Wine prefix in the build directory, every Wine call through
#      scripts/wine-masked.sh).
# Extra arguments go to ctest (for example -R serial).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-windows
jobs=${U517_JOBS:-2}
started=$(date +%s)
stamp() { echo "== $(($(date +%s) - started)) s: $*"; }

stamp "packages"
bash scripts/setup-windows.sh

stamp "wxWidgets for Windows"
wx_prefix=$(bash scripts/build-wx-msw.sh)
stamp "wxWidgets ready in $wx_prefix"

# A fresh private Wine prefix for this build's tests: never ~/.wine, and made
# (wineboot) inside the masked namespace like every other Wine call.
prefix=$build/wine/prefix
mkdir -p "$build/wine"
if [ -d "$prefix" ]; then
  WINEPREFIX=$prefix bash scripts/wine-masked.sh wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
fi
stamp "Wine prefix"
WINEPREFIX=$prefix bash scripts/wine-masked.sh true

stamp "the simulated device (a Linux program) for the end-to-end test"
cmake -S . -B "$build/host" -DCMAKE_BUILD_TYPE=Release -DU517_BUILD_GUI=OFF \
  -DU517_BUILD_TESTS=OFF -DU517_BUILD_MANUAL=OFF >/dev/null
cmake --build "$build/host" --target 517sim -j"$jobs"

stamp "configure and build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DWX_CONFIG="$wx_prefix/bin/wx-config" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-masked.sh" \
  -DU517_WINE_PREFIX="$prefix" \
  -DU517_HOST_SIM="$build/host/sim/517sim" >/dev/null
cmake --build "$build" -j"$jobs"

stamp "installer and zip"
(cd "$build" && cpack -G "NSIS;ZIP" >/dev/null)
ls -l "$build"/517Utility-*-win64-setup.exe "$build"/517Utility-*-win64.zip
stamp "tests under Wine"
# Wine's windows need a display; the tests get a private one. Every test
# must pass on its first run: a test that needs a second try hides a fault.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
WINEPREFIX=$prefix bash scripts/wine-masked.sh wineserver -k >/dev/null 2>&1 || true

stamp "done"
