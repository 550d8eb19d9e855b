#!/usr/bin/env bash
# Sets up, builds and runs every test. GUI tests run under a private Xvfb
# display and D-Bus session, whatever display the caller has.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
bash scripts/build.sh
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  dbus-run-session -- ctest --test-dir build --output-on-failure -j2 "$@"
