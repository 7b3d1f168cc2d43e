#!/usr/bin/env bash
# Runs one desktop test that needs a display, inside its own Xvfb server,
# D-Bus session and throwaway XDG folders, every step bounded by a timeout.
#
#   test-desktop.sh window <zarvik_window_test> <artifacts-dir>
#       the WebKit window test binary (GoogleTest)
#   test-desktop.sh app <zarvik> <zarvik_xshot> <artifacts-dir>
#       starts the real program, checks its window's title and size, saves
#       a screenshot to <artifacts-dir>/zarvik-app-window.png, then stops it
#       with SIGTERM (which closes the window as a user would)
#   test-desktop.sh sequence <gtest-binary> <test>...
#       runs the binary once per named test, one after the other, in the
#       same display and data folders (what one run keeps, the next sees)
#   test-desktop.sh no-display <zarvik>
#       without any display the program fails with status 101 and says why
#   test-desktop.sh e2e <e2e-dir> <bin-dir> <artifacts-dir>
#       the whole application driven through WebKitWebDriver
#       (desktop/tests/e2e/app.test.mjs)
set -euo pipefail

mode=${1:?mode}
shift

fail() {
  echo "test-desktop: $*" >&2
  exit 1
}

# --- inside the display and the D-Bus session --------------------------------
if [[ $mode == app-inner ]]; then
  zarvik=$1 xshot=$2 artifacts=$3 log=$4
  title='Zarvik加速器'
  # The automation flag alone (without ZARVIK_ALLOW_AUTOMATION=1) must not
  # open the window to a WebDriver session.
  env -u ZARVIK_ALLOW_AUTOMATION "$zarvik" --automation >"$log" 2>&1 &
  pid=$!
  trap 'kill -KILL $pid 2>/dev/null || true' EXIT

  # The mapped top-level window with the app's title (GTK also creates an
  # unmapped leader window of the same name).
  id=
  for _ in $(seq 1 100); do
    kill -0 $pid 2>/dev/null || { cat "$log" >&2; fail "zarvik exited before showing its window"; }
    for candidate in $(xwininfo -root -children 2>/dev/null | grep -F "\"$title\"" | awk '{print $1}'); do
      if xwininfo -id "$candidate" | grep -q 'Map State: IsViewable'; then id=$candidate; break; fi
    done
    [[ -n $id ]] && break
    sleep 0.1
  done
  [[ -n $id ]] || { cat "$log" >&2; fail "no window titled $title within 10 s"; }

  info=$(xwininfo -id "$id")
  width=$(awk '/Width:/ {print $2}' <<<"$info")
  height=$(awk '/Height:/ {print $2}' <<<"$info")
  [[ $width == 400 && $height == 700 ]] || fail "window is ${width}x${height}, expected 400x700"
  name=$(xprop -id "$id" _NET_WM_NAME)
  [[ $name == "_NET_WM_NAME(UTF8_STRING) = \"$title\"" ]] || fail "unexpected window name: $name"
  hints=$(xprop -id "$id" WM_NORMAL_HINTS)
  grep -q 'minimum size: 400 by 700' <<<"$hints" && grep -q 'maximum size: 400 by 700' <<<"$hints" ||
    fail "window can be resized: $hints"

  icon=$(xprop -id "$id" _NET_WM_ICON | head -c 200)
  grep -q 'Icon (32 x 32)' <<<"$icon" || fail "window has no 32x32 icon: $icon"

  # Give the page a moment to paint before the picture (not compared, kept
  # for people to look at).
  sleep 2
  mkdir -p "$artifacts"
  timeout 20 "$xshot" "$id" "$artifacts/zarvik-app-window.png" >/dev/null || fail "screenshot failed"

  kill -TERM $pid
  for _ in $(seq 1 100); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  kill -0 $pid 2>/dev/null && fail "zarvik did not exit within 10 s of SIGTERM"
  trap - EXIT
  status=0
  wait $pid || status=$?
  [[ $status == 0 ]] || { cat "$log" >&2; fail "zarvik exited with status $status"; }
  grep -qx 'Window close cleanup completed' "$log" && grep -qx 'VPN cleanup completed successfully' "$log" ||
    { cat "$log" >&2; fail "zarvik ended without its close cleanup lines"; }
  grep -qF -- '--automation ignored: ZARVIK_ALLOW_AUTOMATION=1 is not set' "$log" ||
    { cat "$log" >&2; fail "--automation was not refused without ZARVIK_ALLOW_AUTOMATION=1"; }
  echo "zarvik window ${width}x${height} \"$title\", screenshot in $artifacts/zarvik-app-window.png"
  exit 0
fi

if [[ $mode == no-display ]]; then
  status=0
  err=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$1" 2>&1 >/dev/null) || status=$?
  [[ $status == 101 ]] || fail "exit status $status, expected 101"
  grep -qF 'error while running zarvik application: cannot open the display' <<<"$err" ||
    fail "unexpected message: $err"
  echo "zarvik without a display: status 101"
  exit 0
fi

# --- a private display, D-Bus session and XDG folders ------------------------
command -v Xvfb >/dev/null || fail "Xvfb is not installed (scripts/setup.sh)"
command -v dbus-run-session >/dev/null || fail "dbus-run-session is not installed"
work=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd picks a free display number itself, so parallel tests do not
# race for one.
Xvfb -displayfd 3 -screen 0 1024x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [[ -s $work/display ]] && break
  sleep 0.1
done
[[ -s $work/display ]] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start within 10 s"; }
export DISPLAY=:$(head -1 "$work/display")
export XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 MESA_SHADER_CACHE_DISABLE=true

case $mode in
  window)
    test_bin=$1 artifacts=$2
    timeout 60 dbus-run-session -- "$test_bin" "$artifacts"
    ;;
  app)
    timeout 60 dbus-run-session -- bash "$0" app-inner "$1" "$2" "$3" "$work/zarvik.log"
    ;;
  e2e)
    e2e_dir=$1
    command -v WebKitWebDriver >/dev/null || fail "WebKitWebDriver is not installed (scripts/setup.sh)"
    command -v xclip >/dev/null || fail "xclip is not installed (scripts/setup.sh)"
    cd "$e2e_dir"
    ZARVIK_BIN_DIR=$2 ARTIFACTS_DIR=$3 REPO_DIR=$(cd "$e2e_dir/../../.." && pwd) \
      timeout 280 dbus-run-session -- node --test --test-timeout=240000 app.test.mjs
    ;;
  sequence)
    test_bin=$1
    shift
    for name in "$@"; do
      log=$work/$name.log
      status=0
      timeout 60 dbus-run-session -- "$test_bin" --gtest_filter="$name" >"$log" 2>&1 || status=$?
      cat "$log"
      [[ $status == 0 ]] || fail "$name failed"
      # A filter that matches nothing passes too: make sure it ran.
      grep -q '^\[  PASSED  \] 1 test\.' "$log" || fail "$name did not run"
    done
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
