#!/usr/bin/env bash
# Renders assets/logo.svg into the PNG that the program builds in: the window
# and tray icon and the toolbox console's /logo.png. Run after editing the SVG
# and commit both files (rsvg-convert comes with Debian's librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
rsvg-convert --width 512 --height 512 --format png assets/logo.svg -o src/toolbox/web/logo.png
echo "src/toolbox/web/logo.png: $(stat -c %s src/toolbox/web/logo.png) bytes"
