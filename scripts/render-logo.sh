#!/usr/bin/env bash
# Renders assets/logo.svg into the pictures that the program builds in: the
# PNG that is the window and tray icon and the toolbox console's /logo.png,
# and the Windows program icon src/quobel.ico (the sizes Explorer and the
# taskbar ask for, each stored as PNG). Run after editing the SVG and commit
# the files (rsvg-convert comes with Debian's librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
rsvg-convert --width 512 --height 512 --format png assets/logo.svg -o src/toolbox/web/logo.png
echo "src/toolbox/web/logo.png: $(stat -c %s src/toolbox/web/logo.png) bytes"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sizes=(16 20 24 32 40 48 64 256)
for s in "${sizes[@]}"; do
  rsvg-convert --width "$s" --height "$s" --format png assets/logo.svg -o "$tmp/$s.png"
done
python3 - "$tmp" src/quobel.ico "${sizes[@]}" <<'PY'
import struct, sys
folder, out, sizes = sys.argv[1], sys.argv[2], [int(s) for s in sys.argv[3:]]
images = [open(f"{folder}/{s}.png", "rb").read() for s in sizes]
offset = 6 + 16 * len(images)
head = struct.pack("<HHH", 0, 1, len(images))
entries = b""
for s, data in zip(sizes, images):
    # A width or height of 256 is written as 0.
    entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
open(out, "wb").write(head + entries + b"".join(images))
PY
echo "src/quobel.ico: $(stat -c %s src/quobel.ico) bytes"
