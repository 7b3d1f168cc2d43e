#!/usr/bin/env bash
# Renders the application icons from the product's mark (ui/public/zarvik.svg)
# and writes them here; the results are committed, so building needs none of
# these tools. Run again after the mark changes:
#
#   desktop/icons/make-icons.sh
#
# Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils), icotool (icoutils)
# and python3 (installed by scripts/setup.sh).
#
#   32x32.png, 128x128.png, 128x128@2x.png (256 x 256)  package icons
#   icon.icns (macOS), icon.ico (Windows)
#   32x32.rgba: the window icon, 32 x 32 RGBA pixels, row by row (4,096 bytes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
svg=$here/../../ui/public/zarvik.svg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png "$svg" -o "$2"; }

render 32 "$here/32x32.png"
render 128 "$here/128x128.png"
render 256 "$here/128x128@2x.png"
for size in 16 48 256; do render "$size" "$work/$size.png"; done
png2icns "$here/icon.icns" "$work/16.png" "$here/32x32.png" "$work/48.png" "$here/128x128.png" \
  "$work/256.png" >/dev/null
# The 256 x 256 image goes in as PNG, as Windows reads it since Vista.
icotool --create --output "$here/icon.ico" "$work/16.png" "$here/32x32.png" "$work/48.png" --raw="$work/256.png"

# The 32 x 32 PNG decoded to raw RGBA with nothing but the standard library:
# rsvg-convert writes 8-bit RGBA, non-interlaced.
python3 - "$here/32x32.png" "$here/32x32.rgba" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, head = 8, b"", None
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        head = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
width, height, depth, colour, _, _, interlace = head
assert (depth, colour, interlace) == (8, 6, 0), head
raw = zlib.decompress(idat)
stride, bpp, out, prev = width * 4, 4, bytearray(), bytearray(width * 4)
for y in range(height):
    kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 1: line[i] = (line[i] + a) & 0xFF
        elif kind == 2: line[i] = (line[i] + b) & 0xFF
        elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 0xFF
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
    out += line
    prev = line
open(sys.argv[2], "wb").write(bytes(out))
PY
echo "icons written to $here"
