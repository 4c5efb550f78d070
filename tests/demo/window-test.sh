#!/usr/bin/env bash
# The demo program in a window under Xvfb: the window opens with its caption at 1280 x 640;
# START clicked at the button's centre makes the pendulum region change, a second click
# freezes it; asked to close, the program ends with 0. Its window destroyed by another
# client, it ends with 0 too; when the X server goes away, it ends with a word of why and a
# status that is not 0.
#
# Every wait ends on what it waits for (the server's display number, the window, a colour
# of START, the region changing or holding still, the program's end), under one deadline of
# the whole test, set for the slowest machine CI may have (2 cores, the sanitizer build of
# the program beside another suite): WINDOW_TEST_SECONDS, default 300. ctest's timeout lies
# above it, so that a test that runs out still prints what it saw. A program that ends
# while the test waits for it fails the test at once, with its output.
#   window-test.sh PATH-TO-TETHERA
set -uo pipefail
tethera=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool import convert; do
  command -v $tool >/dev/null || { echo "window-test: $tool is missing (scripts/install-deps installs it)"; exit 77; }
done
deadline=$((SECONDS + ${WINDOW_TEST_SECONDS:-300}))
work=$(mktemp -d)
xvfb=""; app=""; seen=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED after $SECONDS s: $*" >&2
  [ -n "$seen" ] && echo "--- START's face last showed $seen" >&2
  if [ -s "$work/tethera.log" ]; then
    echo "--- what the program said:" >&2
    cat "$work/tethera.log" >&2
  fi
  [ -n "$app" ] && kill -0 "$app" 2>/dev/null && echo "--- the program still runs" >&2
  exit 1
}

# until_ok WHAT COMMAND...: runs COMMAND until it succeeds. The program ending meanwhile
# fails the test at once; so does the deadline.
until_ok() {
  local what=$1 rc
  shift
  until "$@"; do
    if [ -n "$app" ] && ! kill -0 "$app" 2>/dev/null; then
      wait "$app"; rc=$?; app=""
      fail "the program ended with $rc while the test waited until $what"
    fi
    [ $SECONDS -lt $deadline ] || fail "the deadline passed while the test waited until $what"
    sleep 0.1
  done
}
ends() {  # ends DESCRIPTION: waits for the program to end; its status in rc
  while kill -0 "$app" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the program did not end after $1"
    sleep 0.1
  done
  wait "$app"; rc=$?; app=""
}

# The server: -displayfd picks a free display and writes its number once the server takes
# connections (copies of this test started at once never meet on one display). -noreset:
# without it the server resets whenever its last client leaves (each xdotool and import
# here is a short client) and closes the connections that arrive meanwhile.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp -noreset 3>"$work/displayfd" 2>"$work/xvfb.log" &
xvfb=$!
number=""
read -r -t $((deadline - SECONDS)) number <"$work/displayfd"
[ -n "$number" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=:$number

find_window() {
  window=$(xdotool search --pid "$app" --name '^Norvale3D - Tethera Demo$' 2>/dev/null | head -1)
  [ -n "$window" ]
}
face() {  # a point of START's face beside its text, as the window shows it now
  import -window "$window" "$work/shot.png" 2>/dev/null &&
    convert "$work/shot.png" -crop 1x1+14+36 -depth 8 rgb:- | od -An -tx1 | tr -d ' \n'
}
shows() { seen=$(face); [ "$seen" = "$1" ]; }  # shows COLOUR: whether START's face shows COLOUR now
launch() {  # starts the program and waits for its window and first frames (START released)
  "$tethera" >"$work/tethera.log" 2>&1 &
  app=$!
  until_ok "its window titled 'Norvale3D - Tethera Demo' appeared" find_window
  seen=""
  until_ok "START showed released (e1e1e1)" shows e1e1e1
}
launch
[ "$(xdotool getwindowname "$window")" = "Norvale3D - Tethera Demo" ] || fail "the title is '$(xdotool getwindowname "$window")'"
xdotool getwindowgeometry "$window" | grep -q "Geometry: 1280x640" || fail "the window is not 1280x640: $(xdotool getwindowgeometry "$window")"

# The pendulum with the spring chain beside it: the left of the scene's middle.
region() {  # region FILE: the raw pixels of the region in the window now
  import -window "$window" "$work/shot.png" && convert "$work/shot.png" -crop 200x150+400+170 rgb:"$1"
}
click() { xdotool mousemove --window "$window" 48 24 click 1; }  # START: 80 x 32 at (8, 8)
changed() {  # whether the region differs from a.rgb now
  region "$work/b.rgb" && ! cmp -s "$work/a.rgb" "$work/b.rgb"
}
held_still() {  # whether the region has held still for 1 s (since a.rgb was taken)
  region "$work/b.rgb" || return 1
  if ! cmp -s "$work/a.rgb" "$work/b.rgb"; then
    mv "$work/b.rgb" "$work/a.rgb"; since=$SECONDS
    return 1
  fi
  [ $((SECONDS - since)) -ge 2 ]  # whole seconds: at least 1 s apart
}
click
until_ok "START showed pressed (c8c8c8) after the click" shows c8c8c8
region "$work/a.rgb" || fail "no screenshot of the window"
until_ok "the pendulum region changed after START" changed
click
region "$work/a.rgb" || fail "no screenshot of the window"
since=$SECONDS
until_ok "the pendulum region held still after START was released" held_still

"$here/close-window.py" "$window" || fail "could not ask the window to close"
ends "its window closed"
[ $rc -eq 0 ] || fail "the program ended with $rc"

# Another client destroys the window: the form closes as by its close box.
launch
"$here/close-window.py" --destroy "$window" || fail "could not destroy the window"
ends "its window was destroyed"
[ $rc -eq 0 ] || fail "the program ended with $rc after its window was destroyed"
# The frames drawn into the window before the program heard it was gone are no X errors.
grep -q "X error" "$work/tethera.log" && fail "X errors after its window was destroyed"

# The X server goes away under the program.
launch
kill "$xvfb"; wait "$xvfb" 2>/dev/null; xvfb=""
ends "the X server went away"
[ $rc -ne 0 ] || fail "the program ended with 0 after losing its X server"
[ $rc -lt 128 ] || fail "the program crashed ($rc) after losing its X server"
grep -q "connection to the X server.* was lost" "$work/tethera.log" ||
  fail "the program did not say that the X server went away"
echo "window-test: passed in $SECONDS s"
