#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from its SVG drawing (dist/icons/halyard.svg).
# The PNGs are committed; run this after changing the drawing.
# Needs: rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
for size in 16 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" "$here/dist/icons/halyard.svg" -o "$here/dist/icons/halyard-$size.png"
done
