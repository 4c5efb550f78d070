#!/usr/bin/env bash
# The demo program in a window under Xvfb: the window opens with its caption at 1280 x 640;
# START clicked at the button's centre makes the pendulum region change between two
# screenshots 1 s apart, a second click freezes it; asked to close, the program ends with 0.
# Its window destroyed by another client, it ends with 0 too; when the X server goes away,
# it ends with a word of why and a status that is not 0.
#   window-test.sh PATH-TO-TETHERA
set -uo pipefail
tethera=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool import convert; do
  command -v $tool >/dev/null || { echo "window-test: $tool is missing (scripts/install-deps installs it)"; exit 77; }
done
work=$(mktemp -d)
xvfb=""; app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# A display number nobody uses.
for n in $(seq 150 250); do
  [ -e /tmp/.X$n-lock ] || [ -e /tmp/.X11-unix/X$n ] || { display=:$n; break; }
done
Xvfb "$display" -screen 0 1600x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
xdotool getdisplaygeometry >/dev/null 2>&1 || fail "Xvfb did not start"

launch() {  # starts the program and finds its window
  "$tethera" >"$work/tethera.log" 2>&1 &
  app=$!
  window=""
  for _ in $(seq 300); do
    window=$(xdotool search --pid "$app" --name '^Norvale3D - Tethera Demo$' 2>/dev/null | head -1)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] && return
  # What the program said, and whether it still runs, tell a slow start from a failed one.
  cat "$work/tethera.log" >&2
  kill -0 "$app" 2>/dev/null && echo "window-test: the program still runs" >&2
  fail "no window titled 'Norvale3D - Tethera Demo'"
}
ends() {  # ends DESCRIPTION: waits up to 30 s for the program to end; its status in rc
  for _ in $(seq 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app" 2>/dev/null && fail "the program did not end after $1"
  wait "$app"; rc=$?; app=""
}
launch
[ "$(xdotool getwindowname "$window")" = "Norvale3D - Tethera Demo" ] || fail "the title is '$(xdotool getwindowname "$window")'"
xdotool getwindowgeometry "$window" | grep -q "Geometry: 1280x640" || fail "the window is not 1280x640: $(xdotool getwindowgeometry "$window")"
sleep 2  # the first frames

# The pendulum with the spring chain beside it: the left of the scene's middle.
region() {  # region FILE: the raw pixels of the region in the window now
  import -window "$window" "$work/shot.png" && convert "$work/shot.png" -crop 200x150+400+170 rgb:"$1"
}
click() { xdotool mousemove --window "$window" 48 24 click 1; }  # START: 80 x 32 at (8, 8)

# Polled rather than timed: on a busy machine a frame may take seconds to come.
changes() {  # changes: whether the region changes within 20 s
  region "$work/a.rgb"
  for _ in $(seq 40); do
    sleep 0.5; region "$work/b.rgb"
    cmp -s "$work/a.rgb" "$work/b.rgb" || return 0
  done
  return 1
}
settles() {  # settles: whether the region stays the same for 1 s within 30 s
  region "$work/a.rgb"
  for _ in $(seq 30); do
    sleep 1; region "$work/b.rgb"
    cmp -s "$work/a.rgb" "$work/b.rgb" && return 0
    mv "$work/b.rgb" "$work/a.rgb"
  done
  return 1
}
face() {  # a point of START's face beside its text, as the window shows it now
  import -window "$window" "$work/shot.png" && convert "$work/shot.png" -crop 1x1+14+36 -depth 8 rgb:- | od -An -tx1 | tr -d ' \n'
}
shows() {  # shows COLOUR: whether START's face shows COLOUR within 20 s
  for _ in $(seq 40); do [ "$(face)" = "$1" ] && return 0; sleep 0.5; done
  return 1
}
shows e1e1e1 || fail "START does not look released before the click: $(face)"
click
shows c8c8c8 || fail "START does not look pressed after the click: $(face)"
changes || fail "the pendulum region does not change after START"
click
settles || fail "the pendulum region still changes after START is released"

"$here/close-window.py" "$window" || fail "could not ask the window to close"
ends "its window closed"
[ $rc -eq 0 ] || { cat "$work/tethera.log" >&2; fail "the program ended with $rc"; }

# Another client destroys the window: the form closes as by its close box.
launch
sleep 1
"$here/close-window.py" --destroy "$window" || fail "could not destroy the window"
ends "its window was destroyed"
[ $rc -eq 0 ] || { cat "$work/tethera.log" >&2; fail "the program ended with $rc after its window was destroyed"; }
# The frames drawn into the window before the program heard it was gone are no X errors.
grep -q "X error" "$work/tethera.log" && { cat "$work/tethera.log" >&2; fail "X errors after its window was destroyed"; }

# The X server goes away under the program.
launch
sleep 1
kill "$xvfb"; wait "$xvfb" 2>/dev/null; xvfb=""
ends "the X server went away"
[ $rc -ne 0 ] || fail "the program ended with 0 after losing its X server"
[ $rc -lt 128 ] || { cat "$work/tethera.log" >&2; fail "the program crashed ($rc) after losing its X server"; }
grep -q "connection to the X server.* was lost" "$work/tethera.log" ||
  { cat "$work/tethera.log" >&2; fail "the program did not say that the X server went away"; }
echo "window-test: passed"
