#!/usr/bin/env bash
# End to end: the jukebox under Xvfb, over a coloured root window, with SDL's disk audio driver.
# It checks the shape, the skin, the title and the bar in a screenshot, that "next" changes the
# title, that a press on the bare background drags the window, that the bar fills as the song
# plays, that "close" ends the program with status 0 and, where the songs are built in, that the
# audio file holds music. Then the terminal front end without a display.
#   tests/app/jukebox_xvfb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
source=$(cd "${2:-.}" && pwd)
program=$build/bin/kalidor

for tool in Xvfb xdotool import convert compare display; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (scripts/deps installs it)" >&2
    exit 1
  fi
done

# Under the sanitizer build: leaks of the libraries below SDL are theirs.
export LSAN_OPTIONS="suppressions=$source/tests/app/lsan_suppressions.txt${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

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
  [ -f "$work/shot.png" ] && cp "$work/shot.png" "$build/jukebox_xvfb_failure.png" && echo "screenshot: $build/jukebox_xvfb_failure.png" >&2
  exit 1
}

# A free display, chosen by the server itself.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(head -n1 "$work/display")
unset WAYLAND_DISPLAY

# The coloured background under the program: the root window's picture.
background=2F6FA8
convert -size 1280x1024 "xc:#$background" "$work/background.png"
# (ImageMagick's display exits with status 1 after setting the root window's background.)
display -window root "$work/background.png" || true
import -window root "$work/root.png"
[ "$(convert "$work/root.png" -format '%[hex:p{5,5}]' info: | cut -c1-6)" = $background ] || fail "the root window did not take the background colour"

pixel() {  # pixel FILE X Y -> RRGGBB
  convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6
}
expect_pixel() {  # expect_pixel X Y RRGGBB WHAT
  local got
  got=$(pixel "$work/shot.png" "$(($wx + $1))" "$(($wy + $2))")
  [ "$got" = "$3" ] || fail "$4: pixel ($1, $2) of the window is $got, expected $3"
}
shoot() { import -window root "$work/shot.png"; }
title_crop() {
  convert "$work/shot.png" -crop "210x18+$(($wx + 40))+$(($wy + 35))" +repage "$1"
}
window_id() { xdotool search --name '^KALIDOR #1$' 2>/dev/null | head -n1 || true; }
geometry() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  wx=$X
  wy=$Y
}
click() {  # click X Y (window coordinates)
  xdotool mousemove "$(($wx + $1))" "$(($wy + $2))" click 1
}

cd "$work"
SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw" timeout 120 "$program" >"$work/out.log" 2>"$work/err.log" &
kalidor_pid=$!

wid=
for _ in $(seq 200); do
  wid=$(window_id)
  [ -n "$wid" ] && break
  kill -0 "$kalidor_pid" 2>/dev/null || { cat "$work/err.log" >&2; fail "the program ended before its window showed"; }
  sleep 0.05
done
[ -n "$wid" ] || fail "no window captioned KALIDOR #1"
sleep 1.6  # the fade-in, then the first song's change
geometry
# Centred on the 1280 x 1024 screen: ((1280 - 288) / 2, (1024 - 142) / 2).
[ "$wx" = 496 ] && [ "$wy" = 441 ] || fail "the window is at ($wx, $wy), expected (496, 441)"

shoot
# The shape: outside it, and in the last column, the root window shows.
expect_pixel -3 70 $background "left of the window"
expect_pixel 0 0 $background "the key-coloured corner"
expect_pixel 0 70 $background "the key-coloured left edge"
expect_pixel 287 70 $background "the last column"
expect_pixel 144 141 $background "the key-coloured bottom edge"
for point in "10 70" "144 10" "280 70" "144 130" "150 90"; do
  set -- $point
  got=$(pixel "$work/shot.png" $(($wx + $1)) $(($wy + $2)))
  [ "$got" != $background ] || fail "the skin does not show at ($1, $2)"
  [ "$got" != FF00FF ] || fail "the key colour shows at ($1, $2)"
done
# The lines around the bar, the bar's background inside them.
expect_pixel 41 60 434343 "top-left of the bar frame"
expect_pixel 150 60 434343 "top line"
expect_pixel 150 67 434343 "bottom line"
expect_pixel 41 64 434343 "left line"
expect_pixel 248 64 434343 "right line"
expect_pixel 150 63 1C1C1C "the bar's background"
# The title: the window colour round text in the text colour.
expect_pixel 40 35 232323 "the title's background"
expect_pixel 249 52 232323 "the title's background"
title_crop "$work/title1.png"
text_pixels=$(convert "$work/title1.png" -fill black +opaque "#707070" -fill white -opaque "#707070" -format "%[fx:round(mean*w*h)]" info:)
[ "$text_pixels" -gt 20 ] || fail "no title text in the text colour ($text_pixels pixels)"
# The six buttons are their pictures.
x=0
for name in close minimise previous play stop next; do
  case $name in close) bx=21 ;; minimise) bx=50 ;; previous) bx=166 ;; play) bx=195 ;; stop) bx=224 ;; next) bx=253 ;; esac
  convert "$work/shot.png" -crop "21x18+$(($wx + bx))+$(($wy + 102))" +repage "$work/button.png"
  diff=$(compare -metric AE "$work/button.png" "$source/data/pictures/$name.png" null: 2>&1 || true)
  [ "$diff" = 0 ] || fail "button $name differs from its picture in $diff pixels"
done
cp "$work/shot.png" "$build/jukebox_xvfb_start.png"
echo "ok: shape, skin, title, bar and buttons at their places"

# await_title REFERENCE same|differs WHAT: screenshots the title until it is the same as (or differs
# from) REFERENCE, for up to 5 s, and keeps the last one in title.png. The loop takes each input
# within a turn or two, but a loaded machine (the sanitizer build beside other tests) can be slower.
await_title() {
  local diff=
  for _ in $(seq 50); do
    shoot
    title_crop "$work/title.png"
    diff=$(compare -metric AE "$1" "$work/title.png" null: 2>&1 || true)
    if [ "$2" = same ] && [ "$diff" = 0 ]; then return 0; fi
    if [ "$2" = differs ] && [ "$diff" != 0 ]; then return 0; fi
    sleep 0.1
  done
  fail "$3 ($diff pixels differ)"
}

# Next: the title changes.
click 263 111
await_title "$work/title1.png" differs "the title did not change after next"
cp "$work/title.png" "$work/title2.png"
# Previous brings the first title back.
click 176 111
await_title "$work/title1.png" same "previous did not bring the first title back"
echo "ok: next and previous change the title"

# The same by the keyboard (the pointer rests on the window, which has the focus).
xdotool mousemove $(($wx + 150)) $(($wy + 90))
xdotool key Right
await_title "$work/title2.png" same "the Right key did not show the second title"
xdotool key Left
await_title "$work/title1.png" same "the Left key did not bring the first title back"
echo "ok: Right and Left change the title"

# A press on the bare background drags the window; one on the title does not.
xdotool mousemove $(($wx + 150)) $(($wy + 90)) mousedown 1
sleep 0.2  # the loop takes the press and hands the window to the move
for step in 1 2 3 4 5 6 7 8; do
  xdotool mousemove $(($wx + 150 + step * 5)) $(($wy + 90 + step * 3))
  sleep 0.03
done
sleep 0.1
xdotool mouseup 1
sleep 0.3
ox=$wx
oy=$wy
geometry
[ "$wx" = $(($ox + 40)) ] && [ "$wy" = $(($oy + 24)) ] || fail "the drag left the window at ($wx, $wy), expected ($(($ox + 40)), $(($oy + 24)))"
xdotool mousemove $(($wx + 100)) $(($wy + 40)) mousedown 1
sleep 0.2
xdotool mousemove $(($wx + 140)) $(($wy + 60))
sleep 0.1
xdotool mouseup 1
sleep 0.3
ox=$wx
oy=$wy
geometry
[ "$wx" = "$ox" ] && [ "$wy" = "$oy" ] || fail "a press on the title moved the window"
echo "ok: dragging by the background only"

# The bar follows the song: its first column fills once a second has been heard (song 1's range
# is 0..159 over 206 pixels), while the far end stays the bar's background.
for _ in $(seq 50); do
  shoot
  [ "$(pixel "$work/shot.png" $(($wx + 42)) $(($wy + 63)))" = 707070 ] && break
  sleep 0.1
done
expect_pixel 42 63 707070 "the bar's fill after a second of the song"
expect_pixel 247 63 1C1C1C "the bar's background at its far end"
expect_pixel 41 64 434343 "the left line beside the fill"
echo "ok: the bar fills as the song plays"

# Close: the fade-out, then status 0.
click 31 111
status=0
for _ in $(seq 100); do kill -0 "$kalidor_pid" 2>/dev/null || break; sleep 0.05; done
wait "$kalidor_pid" || status=$?
kalidor_pid=
[ "$status" = 0 ] || { cat "$work/err.log" >&2; fail "the program ended with status $status"; }
[ -z "$(window_id)" ] || fail "the window is still there"
echo "ok: close ends the program with status 0"

# A close request from outside (SIGINT becomes SDL's quit request): the same end, status 0.
SDL_AUDIODRIVER=dummy timeout 60 "$program" >"$work/out2.log" 2>"$work/err2.log" &
kalidor_pid=$!
for _ in $(seq 200); do [ -n "$(window_id)" ] && break; sleep 0.05; done
[ -n "$(window_id)" ] || fail "no window on the second start"
sleep 1.5
kill -INT "$kalidor_pid"
status=0
wait "$kalidor_pid" || status=$?
kalidor_pid=
[ "$status" = 0 ] || { cat "$work/err2.log" >&2; fail "the close request ended the program with status $status"; }
echo "ok: a close request ends the program with status 0"

# Music in the audio file, where the songs are built in.
if "$build/bin/kalidor-song" info 1 >/dev/null 2>&1; then
  [ -s "$work/audio.raw" ] || fail "song 1 is built in but the audio file is empty or missing"
  # 16-bit stereo samples: the loudest of them must be well above silence.
  peak=$(od -An -v -t d2 -w64 "$work/audio.raw" | awk '{ for (i = 1; i <= NF; i++) { v = $i < 0 ? -$i : $i; if (v > m) m = v } } END { print m + 0 }')
  [ "$peak" -ge 1000 ] || fail "the audio file holds silence (peak $peak)"
  echo "ok: music in the audio file (peak $peak of 32767, $(stat -c %s "$work/audio.raw") bytes)"
else
  echo "note: no built-in songs yet; the audio file is not checked"
fi

# Without a display: one line says so, and the terminal front end plays the same loop.
mkfifo "$work/keys"
(sleep 1.5; printf 'n'; sleep 0.5; printf 'q'; sleep 5) >"$work/keys" &
feeder=$!
status=0
env -u DISPLAY SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio2.raw" timeout 60 "$program" <"$work/keys" >"$work/term.out" 2>"$work/term.err" || status=$?
kill "$feeder" 2>/dev/null || true
[ "$status" = 0 ] || fail "the terminal front end ended with status $status"
# (SDL's disk audio driver adds lines of its own, marked CRITICAL.)
[ "$(grep -vc '^CRITICAL:' "$work/term.err")" = 1 ] && grep -q "^kalidor: no display" "$work/term.err" || fail "expected one line about the missing display, got: $(cat "$work/term.err")"
grep -q "^VORNELIX" "$work/term.out" && grep -q "^TASSIRED" "$work/term.out" || fail "terminal output: $(cat "$work/term.out")"
echo "ok: the terminal front end without a display"
echo "PASS"
