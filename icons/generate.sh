#!/usr/bin/env bash
# Renders the application icons from icon.svg. The PNG files and icon.ico are committed, so the
# build needs neither tool; run this again after changing the drawing.
# Needs rsvg-convert (librsvg2-bin) and python3.
set -euo pipefail
cd "$(dirname "$0")"

# The six sizes built into the executable (16 to 256), plus the bundle list's 128 and 128@2x.
for size in 16 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" icon.svg --output "${size}x${size}.png"
done
cp 256x256.png 128x128@2x.png

# icon.ico stores all six images as PNG; ImageMagick would store the small ones as bitmaps.
python3 - 16x16.png 24x24.png 32x32.png 48x48.png 64x64.png 256x256.png <<'PYTHON'
import struct
import sys

images = [open(name, "rb").read() for name in sys.argv[1:]]
sizes = [int(name.split("x")[0]) for name in sys.argv[1:]]
header = struct.pack("<HHH", 0, 1, len(images))
directory = b""
offset = len(header) + 16 * len(images)
for size, data in zip(sizes, images):
    # The directory gives 256 as 0, as the format requires.
    side = 0 if size == 256 else size
    directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open("icon.ico", "wb") as output:
    output.write(header + directory + b"".join(images))
PYTHON
