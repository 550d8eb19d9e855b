#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all, then prints one table.
# Every figure is a ratio against a reference measured in the same run.
#
#   bash bench/run.sh
#
# Environment: U517_BENCH_BUILD (build directory, default build-bench),
# UPLOAD_RUNS (3), READ_ROUNDS (9), TRANSACTIONS (3000), FIRMWARE_REPS (30), LAUNCHES (9),
# RECORD_LINES (100000), RECORD_RUNS (3), STATION_RUNS (3).
# The start-up benchmark needs xvfb-run (Debian package xvfb); the
# firmware benchmark compares with objcopy (binutils); the central record's
# benchmark needs libpq-dev and postgresql.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${U517_BENCH_BUILD:-build-bench}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

gui=ON
command -v xvfb-run >/dev/null || gui=OFF
echo "== building in $build (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DU517_BUILD_TESTS=OFF -DU517_BUILD_GUI=$gui \
  -DU517_BUILD_BENCH=ON >/dev/null
targets=(upload_bench transaction_bench firmware_bench station_bench)
[ "$gui" = ON ] && targets+=(startup_bench)
record=OFF
grep -q '^U517_HAVE_LIBPQ:INTERNAL=ON' "$build/CMakeCache.txt" && ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 &&
  record=ON
[ "$record" = ON ] && targets+=(record_store_bench)
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null

bin="$build/bench"
logs="$build/bench/logs"
mkdir -p "$logs"

# The figures depend on what else the machine runs: say how busy it was.
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== 2 transaction overhead (unpaced pseudo-terminal)"
"$bin/transaction_bench" "${TRANSACTIONS:-3000}" | tee "$logs/transaction.txt"
echo "== 4 firmware loading"
"$bin/firmware/firmware_bench" "${FIRMWARE_REPS:-30}" | tee "$logs/firmware.txt"
if [ "$gui" = ON ]; then
  echo "== 5 start-up (Xvfb)"
  xvfb-run -a -s "-screen 0 1280x1024x24" "$bin/startup_bench" "${LAUNCHES:-9}" | tee "$logs/startup.txt"
else
  echo "== 5 start-up: skipped, xvfb-run is not installed" | tee "$logs/startup.txt"
fi
if [ "$record" = ON ]; then
  echo "== 11 central record: push and query (a PostgreSQL server of its own)"
  "$bin/record_store_bench" "${RECORD_LINES:-100000}" "${RECORD_RUNS:-3}" | tee "$logs/record.txt"
else
  echo "== 11 central record: skipped, no libpq or no postgresql server programs" | tee "$logs/record.txt"
fi
echo "== 1 and 3 paced upload (about 45 s a run: poll() client, worker, 517cli)"
"$bin/upload_bench" "${UPLOAD_RUNS:-3}" | tee "$logs/upload.txt"
echo "== 12 station: 8 units on 8 ports at once against one unit alone (about 20 s a run)"
"$bin/station_bench" "${STATION_RUNS:-3}" | tee "$logs/station.txt"
# The same upload from the Windows program under Wine, when
# scripts/build-windows.sh has built it.
windows_build=${U517_WINDOWS_BUILD:-$root/build-windows}
if [ -x "$windows_build/bench/windows/upload_bench_windows.exe" ] && [ -f "$windows_build/wine/prefix/system.reg" ]; then
  echo "== 1 paced upload, Windows program under Wine"
  cmake --build "$build" -j2 --target 517sim >/dev/null
  xvfb-run -a python3 bench/windows/run.py "$windows_build" "$build/sim/517sim" "${UPLOAD_RUNS:-3}" \
    | tee -a "$logs/upload.txt"
  echo "== 13 a Read's result on the screen, Windows program under Wine"
  xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/windows/read_screens.py "$windows_build" \
    "$build/sim/517sim" "${READ_ROUNDS:-9}" | tee -a "$logs/upload.txt"
else
  echo "== 1 paced upload, Windows program: not built (bash scripts/build-windows.sh)"
fi

# The firmware benchmark prints plain lines; turn its figures into rows.
firmware_rows=$(awk '
  /^LoadFirmwareFromHexFile/ { hex = $2 }
  /^LoadFirmwareFromBinFile/ { raw = $2 }
  /^objcopy -I ihex/ { objcopy = $6 }
  /its own CPU time/ { objcpu = $1 }
  END {
    if (hex != "" && objcopy != "")
      printf "TABLE|4 HEX loader vs objcopy, wall|%s ms|objcopy %s ms|%.3f|\n", hex, objcopy, hex / objcopy
    if (hex != "" && objcpu != "" && objcpu > 0)
      printf "TABLE|4 HEX loader vs objcopy, CPU|%s ms|objcopy %s ms CPU|%.3f|\n", hex, objcpu, hex / objcpu
    if (hex != "" && raw != "")
      printf "TABLE|4 raw loader vs HEX loader|%s ms|HEX %s ms|%.3f|\n", raw, hex, raw / hex
  }' "$logs/firmware.txt")

echo
echo "== $(date -u +%Y-%m-%d) $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), Linux $(uname -r)"
echo "== load average before the runs: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
{
  grep -h '^TABLE|' "$logs/upload.txt" "$logs/transaction.txt" "$logs/station.txt" || true
  printf '%s\n' "$firmware_rows"
  grep -h '^TABLE|' "$logs/startup.txt" || true
  grep -h '^TABLE|' "$logs/record.txt" || true
} | sort -t'|' -k2,2 -s | awk -F'|' '
  BEGIN { printf "%-40s %-16s %-22s %9s  %s\n", "benchmark", "measured", "reference", "ratio", "goal" }
  NF >= 5 {
    verdict = ""
    if ($6 ~ /^<= /) { limit = substr($6, 4); verdict = ($5 + 0 <= limit + 0) ? "met" : "NOT MET" }
    else if ($6 ~ /^< /) { limit = substr($6, 3); verdict = ($5 + 0 < limit + 0) ? "met" : "NOT MET" }
    goal = $6 == "" ? "" : $6 " " verdict
    printf "%-40s %-16s %-22s %9s  %s\n", $2, $3, $4, $5, goal
  }'
