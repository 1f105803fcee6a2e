#!/bin/sh
# Rebuilds the committed icon files from the drawing in make-icons.py (needs python3 and imagemagick).
set -e
cd "$(dirname "$0")"
python3 make-icons.py
convert tolvane-16colour-shadow.xpm tolvane-32.png
convert tolvane-16colour-shadow.xpm -filter Box -resize 16x16 tolvane-16.png
convert tolvane-16colour-shadow.xpm -filter Point -resize 48x48 tolvane-48.png
