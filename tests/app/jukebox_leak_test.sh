#!/usr/bin/env bash
# Leak check of a whole jukebox run: under Xvfb with SDL's dummy audio driver the jukebox changes
# songs ten times with its "next" button, then closes. In the sanitizer build LeakSanitizer checks
# the exit; elsewhere the test says so and passes, unless KALIDOR_LEAK_VALGRIND=1 asks for valgrind
# (slow: used for docs/reliability.md).
#   tests/app/jukebox_leak_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
source=$(cd "${2:-.}" && pwd)
program=$build/bin/kalidor

runner=()
if ldd "$program" 2>/dev/null | grep -q libasan; then
  export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
  export LSAN_OPTIONS="suppressions=$source/tests/app/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  how="LeakSanitizer"
elif [ "${KALIDOR_LEAK_VALGRIND:-0}" = 1 ]; then
  runner=(valgrind --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
          --error-exitcode=99 --suppressions="$source/tests/app/valgrind_suppressions.txt" --log-file="$build/jukebox_leak_valgrind.log")
  how="valgrind"
else
  echo "skipped: not a sanitizer build (the leak check runs in build-asan; KALIDOR_LEAK_VALGRIND=1 uses valgrind)"
  exit 0
fi
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
xvfb_pid=
kalidor_pid=
cleanup() {
  [ -n "$kalidor_pid" ] && kill "$kalidor_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/err.log" ] && tail -n 60 "$work/err.log" >&2
  exit 1
}

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")
unset WAYLAND_DISPLAY

window_id() { xdotool search --name '^KALIDOR #1$' 2>/dev/null | head -n1 || true; }
SDL_AUDIODRIVER=dummy timeout 600 "${runner[@]}" "$program" >"$work/out.log" 2>"$work/err.log" &
kalidor_pid=$!
wid=
for _ in $(seq 1200); do
  wid=$(window_id)
  [ -n "$wid" ] && break
  kill -0 "$kalidor_pid" 2>/dev/null || fail "the program ended before its window showed"
  sleep 0.05
done
[ -n "$wid" ] || fail "no window captioned KALIDOR #1"
sleep 2
eval "$(xdotool getwindowgeometry --shell "$wid")"
click() { xdotool mousemove "$(($X + $1))" "$(($Y + $2))" click 1; }
# Ten song changes with "next", each given time to stop, close, open and play.
for _ in $(seq 10); do
  click 263 111
  sleep 0.8
done
click 31 111
status=0
wait "$kalidor_pid" || status=$?
kalidor_pid=
[ "$status" = 0 ] || fail "the jukebox ended with status $status under $how"
if [ "$how" = LeakSanitizer ] && grep -q "LeakSanitizer" "$work/err.log"; then fail "LeakSanitizer reports leaks"; fi
echo "PASS: ten song changes and close, no leak ($how)"
