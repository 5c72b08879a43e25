#!/usr/bin/env python3
"""Draws the seven built-in pictures of the jukebox into data/pictures/.

    python3 tools/draw_pictures.py [OUTPUT_DIR]

skin.png      288 x 142, 8-bit palette, magenta (255, 0, 255) key at (0, 0) and all round the edge:
              a dark, calm panel drawn around the fixed places of the title (40, 35, 210, 18),
              the framed progress bar (41, 60, 208, 8) and the six buttons (y 102, 21 x 18).
close.png minimise.png previous.png play.png stop.png next.png
              21 x 18, 24-bit RGB: a dark key cap with a light glyph.

Only the standard library: the PNG files are written with zlib and struct. Rerun it after a
change and commit the PNGs (they are embedded at build time; re-run the cmake configure step when
a picture is added).
"""
import os
import struct
import sys
import zlib

KEY = (255, 0, 255)
WINDOW = (0x23, 0x23, 0x23)   # window colour: the title's background
TEXT = (0x70, 0x70, 0x70)
LINE = (0x43, 0x43, 0x43)

W, H = 288, 142


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png_rgb(path, width, height, pixels):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixels[y][x])
    data = b"\x89PNG\r\n\x1a\n"
    data += png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    data += png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += png_chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def write_png_palette(path, width, height, pixels):
    palette = [KEY]
    index = {KEY: 0}
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            c = pixels[y][x]
            if c not in index:
                index[c] = len(palette)
                palette.append(c)
            raw.append(index[c])
    if len(palette) > 256:
        raise SystemExit("skin: %d colours, a palette holds 256" % len(palette))
    data = b"\x89PNG\r\n\x1a\n"
    data += png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0))
    data += png_chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    data += png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += png_chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def grey(v):
    v = max(0, min(255, int(round(v))))
    return (v, v, v)


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


# A 5 x 7 pixel font, only the letters the skin writes.
FONT = {
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "I": ["111", "010", "010", "010", "010", "010", "111"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "#": ["01010", "01010", "11111", "01010", "11111", "01010", "01010"],
    "1": ["010", "110", "010", "010", "010", "010", "111"],
    " ": ["00", "00", "00", "00", "00", "00", "00"],
}


def text_width(s):
    return sum(len(FONT[ch][0]) + 1 for ch in s) - 1


def draw_text(img, x, y, s, colour, shadow=None):
    for ch in s:
        glyph = FONT[ch]
        for gy, row in enumerate(glyph):
            for gx, bit in enumerate(row):
                if bit == "1":
                    if shadow is not None:
                        img[y + gy + 1][x + gx] = shadow
                    img[y + gy][x + gx] = colour
        x += len(glyph[0]) + 1


def inside_rounded(x, y, left, top, right, bottom, r):
    """Whether pixel (x, y) lies in the rounded rectangle [left, right] x [top, bottom]."""
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + r), right - r)
    cy = min(max(y, top + r), bottom - r)
    dx, dy = x - cx, y - cy
    return dx * dx + dy * dy <= r * r + r * 0.8


def fill_rect(img, left, top, width, height, colour):
    for y in range(top, top + height):
        for x in range(left, left + width):
            img[y][x] = colour


def bevel_well(img, left, top, width, height, fill, dark, light, radius=3):
    """A recessed area: darker rim above and left, lighter rim below and right, rounded corners."""
    right, bottom = left + width - 1, top + height - 1
    for y in range(top, bottom + 1):
        for x in range(left, right + 1):
            if not inside_rounded(x, y, left, top, right, bottom, radius):
                continue
            edge = not (inside_rounded(x - 1, y, left, top, right, bottom, radius)
                        and inside_rounded(x + 1, y, left, top, right, bottom, radius)
                        and inside_rounded(x, y - 1, left, top, right, bottom, radius)
                        and inside_rounded(x, y + 1, left, top, right, bottom, radius))
            if edge:
                img[y][x] = light if (y >= bottom - radius // 2 or x >= right - radius // 2) else dark
            else:
                img[y][x] = fill


def draw_skin():
    img = [[KEY] * W for _ in range(H)]
    left, top, right, bottom, radius = 1, 1, W - 2, H - 2, 10
    # The panel: a soft vertical gradient with a light rim at the top and a dark one below.
    for y in range(H):
        for x in range(W):
            if inside_rounded(x, y, left, top, right, bottom, radius):
                t = (y - top) / (bottom - top)
                img[y][x] = grey(0x30 - 0x0A * t)
    for y in range(H):
        for x in range(W):
            if img[y][x] == KEY:
                continue
            def out(px, py):
                return px < 0 or py < 0 or px >= W or py >= H or img[py][px] == KEY
            t = y / (H - 1)
            if out(x, y - 1) or out(x - 1, y) or out(x + 1, y) or out(x, y + 1):
                img[y][x] = grey(0x4C - (0x4C - 0x16) * t)
            elif out(x, y - 2) or out(x - 2, y) or out(x + 2, y) or out(x, y + 2):
                img[y][x] = grey(0x3C - (0x3C - 0x20) * t)

    # The name, engraved at the top left; three small screws.
    draw_text(img, 16, 12, "KALIDOR #1", grey(0x5C), shadow=grey(0x1E))
    for sx, sy in ((W - 19, 15), (W - 12, 131), (11, 131)):
        for dy in range(-2, 3):
            for dx in range(-2, 3):
                d = dx * dx + dy * dy
                if d <= 5:
                    img[sy + dy][sx + dx] = grey(0x3E) if d <= 2 else grey(0x1C)
        img[sy][sx - 1] = img[sy][sx] = img[sy][sx + 1] = grey(0x20)

    # The display: a recessed well in the window colour around the title and the bar.
    well_l, well_t, well_w, well_h = 30, 27, 228, 52
    bevel_well(img, well_l, well_t, well_w, well_h, WINDOW, grey(0x17), grey(0x45), radius=4)
    # The title's own rectangle is painted in the window colour by its control; the well matches.
    fill_rect(img, 40, 35, 210, 18, WINDOW)
    # Tick marks under the bar: every tenth of the strip.
    for i in range(11):
        x = 42 + round(i * 205 / 10)
        img[70][x] = grey(0x36)
        if i % 5 == 0:
            img[71][x] = grey(0x36)
    # Under the bar itself the skin is the bar's own background (the control paints it anyway).
    fill_rect(img, 41, 60, 208, 8, (0x1C, 0x1C, 0x1C))

    # Button trays: shallow wells behind the two groups.
    bevel_well(img, 16, 97, 60, 28, grey(0x1F), grey(0x17), grey(0x3C), radius=4)
    bevel_well(img, 161, 97, 118, 28, grey(0x1F), grey(0x17), grey(0x3C), radius=4)
    # A thin groove between the display and the trays.
    for x in range(30, 258):
        img[88][x] = grey(0x1F)
        img[89][x] = grey(0x38)
    return img


def supersample(width, height, shape, scale=4):
    """Coverage 0..1 per pixel of shape(x, y) evaluated on a scale x scale grid."""
    cov = [[0.0] * width for _ in range(height)]
    for y in range(height):
        for x in range(width):
            n = 0
            for sy in range(scale):
                for sx in range(scale):
                    if shape(x + (sx + 0.5) / scale, y + (sy + 0.5) / scale):
                        n += 1
            cov[y][x] = n / (scale * scale)
    return cov


def tri(px, py, ax, ay, bx, by, cx, cy):
    def side(x1, y1, x2, y2):
        return (px - x2) * (y1 - y2) - (x1 - x2) * (py - y2)
    d1, d2, d3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def rect(px, py, l, t, r, b):
    return l <= px < r and t <= py < b


def seg(px, py, ax, ay, bx, by, half):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    dx, dy = px - (ax + t * vx), py - (ay + t * vy)
    return dx * dx + dy * dy <= half * half


GLYPHS = {
    "close": lambda x, y: seg(x, y, 7, 5, 14, 12, 0.95) or seg(x, y, 14, 5, 7, 12, 0.95),
    "minimise": lambda x, y: rect(x, y, 6.5, 11, 14.5, 13),
    "previous": lambda x, y: rect(x, y, 5, 5, 7, 13) or tri(x, y, 7, 9, 11.5, 5, 11.5, 13)
    or tri(x, y, 11.5, 9, 16, 5, 16, 13),
    "play": lambda x, y: tri(x, y, 7.5, 4.5, 7.5, 13.5, 14.5, 9),
    "stop": lambda x, y: rect(x, y, 6.5, 5.5, 14.5, 12.5),
    "next": lambda x, y: rect(x, y, 14, 5, 16, 13) or tri(x, y, 14, 9, 9.5, 5, 9.5, 13)
    or tri(x, y, 9.5, 9, 5, 5, 5, 13),
}

GLYPH_COLOUR = {
    "close": (0xB0, 0x6A, 0x64),
    "play": (0x8C, 0xB0, 0x8C),
}


def draw_button(name):
    bw, bh = 21, 18
    cap = supersample(bw, bh, lambda x, y: inside_rounded_f(x, y, 0.5, 0.5, 20.5, 17.5, 3.5))
    glyph = supersample(bw, bh, GLYPHS[name])
    tray = grey(0x1F)
    colour = GLYPH_COLOUR.get(name, (0xA4, 0xA4, 0xA4))
    img = []
    for y in range(bh):
        row = []
        for x in range(bw):
            t = y / (bh - 1)
            face = grey(0x3A - 0x0C * t)
            if y <= 1:
                face = grey(0x4C)
            elif y >= bh - 2:
                face = grey(0x22)
            c = mix(tray, face, cap[y][x])
            c = mix(c, colour, glyph[y][x])
            row.append(c)
        img.append(row)
    return img


def inside_rounded_f(x, y, left, top, right, bottom, r):
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + r), right - r)
    cy = min(max(y, top + r), bottom - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "data", "pictures")
    os.makedirs(out, exist_ok=True)
    skin = draw_skin()
    # The picture's contract: key colour at (0, 0) and all round the edge.
    for x in range(W):
        assert skin[0][x] == KEY and skin[H - 1][x] == KEY
    for y in range(H):
        assert skin[y][0] == KEY and skin[y][W - 1] == KEY
    write_png_palette(os.path.join(out, "skin.png"), W, H, skin)
    for name in ("close", "minimise", "previous", "play", "stop", "next"):
        write_png_rgb(os.path.join(out, name + ".png"), 21, 18, draw_button(name))


if __name__ == "__main__":
    main()
