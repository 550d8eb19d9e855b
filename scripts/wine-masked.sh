#!/usr/bin/env bash
# The one way this project runs anything under Wine.
#
#   WINEPREFIX=DIR scripts/wine-masked.sh PROGRAM.exe [ARG]...
#   WINEPREFIX=DIR scripts/wine-masked.sh COMMAND [ARG]...   (wine, wineboot,
#                                         wineserver, or a driver script that
#                                         itself calls this wrapper again)
#
# Wine maps COM1-COM4 to /dev/ttyS0-3 on its own, and /dev/ttyS0 is a live
# console on our machines: a program that probes the COM ports would open it.
# So every command runs in a private mount namespace in which /dev/null is
# bind-mounted over each /dev/ttyS*; the masking is checked before anything
# runs and the wrapper refuses to go on when a /dev/ttyS* is still a terminal
# device. Only pseudo-terminals are mapped as COM ports, through the prefix's
# registry (HKLM\Software\Wine\Ports, see wine-map-com).
#
# The prefix must be named explicitly and must not be ~/.wine: tests never
# touch the user's own Wine set-up. A prefix that does not exist yet is
# created (wineboot) inside the same namespace.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: WINEPREFIX=DIR $0 PROGRAM.exe|COMMAND [ARG]..." >&2
  exit 2
fi
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-masked: set WINEPREFIX to a private prefix (not ~/.wine)" >&2
  exit 2
fi
case "$WINEPREFIX" in
  /*) ;;
  *) WINEPREFIX=$PWD/$WINEPREFIX ;;
esac
if [ "$(realpath -m "$WINEPREFIX")" = "$(realpath -m "${HOME:-/root}/.wine")" ]; then
  echo "wine-masked: refusing to use ~/.wine" >&2
  exit 2
fi
export WINEPREFIX

self=$(realpath "$0")

# Outside the namespace: enter a new one, mask, and run this script again.
if [ "${U517_WINE_MASKED:-}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then unshare_args=(-m --propagation private)
  else unshare_args=(-r -m --propagation private)
  fi
  exec unshare "${unshare_args[@]}" bash -c '
    set -euo pipefail
    for tty in /dev/ttyS*; do
      [ -e "$tty" ] || continue
      mount --bind /dev/null "$tty"
    done
    export U517_WINE_MASKED=1
    exec "$@"' bash "$self" "$@"
fi

# Inside: every /dev/ttyS* must be /dev/null now (character device 1,3).
# Checked with stat only: opening a real console port is what this prevents.
for tty in /dev/ttyS*; do
  [ -e "$tty" ] || continue
  if [ "$(stat -L -c '%t:%T' "$tty")" != "1:3" ]; then
    echo "wine-masked: $tty is still a real device in this namespace; refusing to run Wine" >&2
    exit 3
  fi
done

# No Mono or Gecko installers, no debug chatter, no desktop integration.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=d}
export WINEARCH=win64

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1 || true
  wineserver -w
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-masked: wineboot did not create $WINEPREFIX" >&2
    exit 1
  fi
  # The default COM1-COM4 would point at the (masked) console ports; map
  # none of them until a test maps a pseudo-terminal.
  for n in 1 2 3 4; do
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "" /f >/dev/null 2>&1
  done
  wineserver -w
fi

case "$1" in
  *.exe|*.EXE) exec wine "$@" ;;
  *) exec "$@" ;;
esac
