#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, coverage for the whole core) and runs each for a bounded time.
#
#   bash fuzz/run.sh [SECONDS] [TARGET...]
#
# SECONDS per target, default 12 (the brief CI run, about a minute for all).
# TARGET: ekomp_receive, hex_loader, bin_loader, archive (default: all).
# Environment: FUZZ_BUILD_DIR (default build-fuzz in the source tree),
# FUZZ_NO_BUILD=1 to run an existing build, FUZZ_EXTRA="..." extra libFuzzer
# flags. New corpus entries go to the build directory, never to the seeds in
# fuzz/corpus; a finding is saved under <build>/artifacts/<target>/.
# Prints executions and coverage per target; exits non-zero on a finding.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_TARGET="${1:-12}"
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(ekomp_receive hex_loader bin_loader archive)
fi
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
export CC="${CC:-clang}" CXX="${CXX:-clang++}"

# Longest input per target: room for a whole image (and past its limit) for
# the raw loader, a few kilobytes of records or zip data for the others.
max_len() {
  case "$1" in
    ekomp_receive) echo 4096 ;;
    hex_loader) echo 16384 ;;
    bin_loader) echo 140000 ;;
    archive) echo 65536 ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
  esac
}
for t in "${TARGETS[@]}"; do max_len "$t" >/dev/null; done

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  # Sanitizers and coverage through the global flags, so that every
  # directory gets them whatever order the project adds its directories in.
  flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
  configure=(-S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DU517_FUZZ=ON -DU517_BUILD_GUI=OFF -DU517_BUILD_TESTS=OFF
             "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags"
             "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined")
  mkdir -p "$BUILD"
  cmake "${configure[@]}" >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
  build_targets=()
  for t in "${TARGETS[@]}"; do build_targets+=(--target "fuzz_$t"); done
  cmake --build "$BUILD" -j2 "${build_targets[@]}"
fi

status=0
summary=()
for t in "${TARGETS[@]}"; do
  bin="$BUILD/fuzz/fuzz_$t"
  work="$BUILD/corpus/$t"
  artifacts="$BUILD/artifacts/$t/"
  log="$BUILD/logs/$t.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  dict=()
  [ -f "$ROOT/fuzz/dict/$t.dict" ] && dict=(-dict="$ROOT/fuzz/dict/$t.dict")
  echo "== fuzz_$t: ${SECONDS_PER_TARGET}s"
  rc=0
  # shellcheck disable=SC2086
  nice -n 10 "$bin" -max_total_time="$SECONDS_PER_TARGET" -max_len="$(max_len "$t")" \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "${dict[@]}" ${FUZZ_EXTRA:-} "$work" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|INITED)' "$log" | tail -n1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<<"$done_line")
  if [ "$rc" -ne 0 ]; then
    status=1
    echo "!! fuzz_$t: finding (exit $rc), log $log, input saved under $artifacts"
    grep -E 'ERROR|SUMMARY|invariant|assertion|Test unit written' "$log" | head -n 20 || true
    summary+=("$(printf '%-15s %12s %6s %7s %10s  FINDING' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
  else
    summary+=("$(printf '%-15s %12s %6s %7s %10s  ok' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")")
  fi
done

printf '\n%-15s %12s %6s %7s %10s  %s\n' target executions cov ft corpus result
printf '%s\n' "${summary[@]}"
exit $status
