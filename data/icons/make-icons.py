#!/usr/bin/env python3
"""Draws the program's 32 x 32 clock icon as XPM images in three colour depths.

Run it again after a change to the drawing; make-icons.sh turns its output into the PNG and ICO sizes.
"""
import math

SIZE = 32

def draw(colours, red, shadow):
    # Palette letters: '.' transparent, 'w' white, 'k' black, 'r' frame, 'g' shadow.
    px = [['.'] * SIZE for _ in range(SIZE)]
    frame = 29  # the frame spans 0..29, leaving two columns and rows for the shadow
    if shadow:
        for y in range(2, frame + 3):
            for x in range(2, frame + 3):
                if x > frame or y > frame:
                    px[y][x] = 'g'
    for y in range(frame + 1):
        for x in range(frame + 1):
            edge = x < 3 or y < 3 or x > frame - 3 or y > frame - 3
            px[y][x] = 'r' if edge else 'w'
    cx = cy = frame / 2.0
    radius = 10.2
    for y in range(SIZE):
        for x in range(SIZE):
            d = math.hypot(x - cx, y - cy)
            if abs(d - radius) < 0.6:
                px[y][x] = 'k'
    # Tick marks at the four quarter positions.
    for i in range(2):
        c = int(cx)
        for dx in (0, 1):
            px[int(cy - radius) + 2 + i][c + dx - 0] = 'k'
            px[int(cy + radius) - 2 - i + 1][c + dx - 0] = 'k'
            px[c + dx][int(cx - radius) + 2 + i] = 'k'
            px[c + dx][int(cx + radius) - 2 - i + 1] = 'k'
    # Hands: the minute hand to twelve, the hour hand to four.
    c = int(cx)
    for y in range(c - 6, c + 1):
        px[y][c] = 'k'
        px[y][c + 1] = 'k'
    angle = math.radians(120)
    for step in range(0, 55):
        t = step / 10.0
        x = cx + math.sin(angle) * t
        y = cy - math.cos(angle) * t
        px[int(round(y))][int(round(x))] = 'k'
        px[int(round(y))][int(round(x)) + 1 if int(round(x)) < c + 6 else int(round(x))] = 'k'
    for y in range(c - 1, c + 3):
        for x in range(c - 1, c + 3):
            px[y][x] = 'k'
    if not red:
        px = [['k' if p == 'r' else p for p in row] for row in px]
    used = sorted({p for row in px for p in row})
    palette = {'.': 'None', 'w': '#FFFFFF', 'k': '#000000', 'r': '#FF0000', 'g': '#808080'}
    lines = ['/* XPM */', 'static const char *tolvane[] = {',
             '"%d %d %d 1",' % (SIZE, SIZE, len(used))]
    lines += ['"%s c %s",' % (p, palette[p]) for p in used]
    lines += ['"%s",' % ''.join(row) for row in px]
    lines[-1] = lines[-1].rstrip(',')
    lines.append('};')
    return '\n'.join(lines) + '\n'

with open('tolvane-2colour.xpm', 'w') as f:
    f.write(draw(2, red=False, shadow=False))
with open('tolvane-16colour.xpm', 'w') as f:
    f.write(draw(16, red=True, shadow=False))
with open('tolvane-16colour-shadow.xpm', 'w') as f:
    f.write(draw(16, red=True, shadow=True))
