#!/usr/bin/env bash
# Installs the build into a throwaway prefix and checks the layout a Linux
# desktop expects: the command on the PATH, the proxy core where the program
# looks for it, the icons in the hicolor theme and a desktop entry naming
# them.
#
#   test-install.sh <build-dir>
set -euo pipefail
build=${1:?build dir}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "test-install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -type f -name zarvik -path '*/zarvik/zarvik' -printf '%h\n' | head -1)
[[ -n $libdir ]] || fail "no installed program"
[[ -x $prefix/bin/zarvik ]] || fail "bin/zarvik missing"
[[ $(readlink -f "$prefix/bin/zarvik") == "$libdir/zarvik" ]] || fail "bin/zarvik does not lead to the program"
[[ -x $libdir/resources/bin/torva-client ]] || fail "no proxy core in resources/bin beside the program"

for size in 32 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/com.zarvik.app.png
  [[ -f $png ]] || fail "missing $png"
  # PNG width and height sit at bytes 16..23 of the IHDR chunk.
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [[ $dims == "${size}x${size}" ]] || fail "$png is $dims"
done

entry=$prefix/share/applications/com.zarvik.app.desktop
[[ -f $entry ]] || fail "no desktop entry"
grep -qx 'Type=Application' "$entry" && grep -qx 'Exec=zarvik' "$entry" && grep -qx 'Icon=com.zarvik.app' "$entry" &&
  grep -qx 'Name=Zarvik加速器' "$entry" || fail "desktop entry lacks its keys: $(cat "$entry")"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
if command -v gtk-update-icon-cache >/dev/null; then
  gtk-update-icon-cache --force --ignore-theme-index "$prefix/share/icons/hicolor" >/dev/null ||
    fail "the icon cache cannot be built"
fi
echo "installed layout ok"
