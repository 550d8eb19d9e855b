#!/usr/bin/env bash
# Runs the core test suites under AddressSanitizer with UndefinedBehaviorSanitizer,
# and the tests where threads meet under ThreadSanitizer: the worker and the
# exchange, 517cli's station (a worker per port), and the window's side of the worker (the device-control GUI tests
# drive Read and Upload through it; they run under a private Xvfb display and
# D-Bus session, as in scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DU517_BUILD_GUI=OFF \
      -DU517_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan -L core --output-on-failure -j2

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DU517_BUILD_GUI=ON -DU517_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$(nproc)" --target device_worker_test ekomp_exchange_test 517sim \
      u517_device_control_tests 517cli cli_station_test
ctest --test-dir build-tsan -L core -R 'Worker|Exchange' --output-on-failure -j2
# 517cli's station runs a device operation per port on threads of its own.
# wxBase is not instrumented; the suppressions name only its own lock calls.
TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$PWD/tests/cli/tsan_cli.supp" \
  ctest --test-dir build-tsan -L core -R '^CliStation' --output-on-failure -j2
# The toolkit's libraries are not instrumented: the suppressions name only
# those (GLib's, GIO's and fontconfig's own threads), never our code.
TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$PWD/tests/e2e/tsan_gui.supp" \
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" dbus-run-session -- \
  ctest --test-dir build-tsan -L gui -R 'DeviceControlTest|DeviceFailureTest|SessionEndTest' --output-on-failure
