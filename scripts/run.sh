#!/usr/bin/env bash
# Sets up, builds and starts the 517 Utility from ./run, where the user
# manual lies so that Help > Manual finds it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
mkdir -p run
if [ -f build/doc/517_manual.pdf ]; then cp build/doc/517_manual.pdf run/; fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "The 517 Utility is a desktop program and there is no display here (DISPLAY is not set)." >&2
  echo "Start it from a desktop session, or try: xvfb-run -a bash scripts/run.sh" >&2
  exit 1
fi
cd run
exec ../build/app/517utility
