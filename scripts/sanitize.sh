#!/usr/bin/env bash
# Runs the core test suites under AddressSanitizer with UndefinedBehaviorSanitizer,
# and the tests where threads meet under ThreadSanitizer. Core only: these
# builds need no display.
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

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DU517_BUILD_GUI=OFF \
      -DU517_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$(nproc)" --target device_worker_test ekomp_exchange_test 517sim
ctest --test-dir build-tsan -R 'Worker|Exchange' --output-on-failure -j2
