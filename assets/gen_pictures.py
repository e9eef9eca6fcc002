#!/usr/bin/env python3
"""Draws the default pictures: caja0.bmp .. caja9.bmp and colavacia.bmp.

Each picture is a 320x240 Windows BMP at 4 bits per pixel with a grey-ramp
palette (index 0 black .. index 15 white), the form lcd_putWallpaper copies
straight into the frame buffer. PIL only rasterises; the BMP bytes are packed
here so the layout is exactly the one the firmware expects.

The firmware writes over two areas after drawing a picture, so both stay
white: the count line "Clientes en cola: N" (y 120..135, full width) and the
clock (x 210..305, y 200..215).

Usage: gen_pictures.py OUTDIR
"""

import math
import os
import struct
import sys

try:
    from PIL import Image, ImageDraw, ImageFont
except ImportError:
    raise SystemExit("gen_pictures: PIL not found; install python3-pil, or run `make deps`")

WIDTH, HEIGHT = 320, 240
LEVELS = 16
SCALE = 4  # drawn at 4x and box-filtered down, for smooth edges

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
FONT_BOLD = os.path.join(FONT_DIR, "DejaVuSans-Bold.ttf")
FONT_REGULAR = os.path.join(FONT_DIR, "DejaVuSans.ttf")

# Areas the firmware draws text into (x0, y0, x1, y1 inclusive, screen
# coordinates from the top left).
COUNT_BAND = (0, 120, WIDTH - 1, 135)
CLOCK_CORNER = (210, 200, 305, 215)
# Nothing of the design comes closer than this to those areas.
KEEP_CLEAR = 4

# Grey levels by palette index (0 black .. 15 white).
BLACK, INK, PANEL, SHADE, SNOW, MID, SOFT, RULE, PALE, WHITE = 0, 1, 2, 4, 6, 7, 9, 11, 13, 15


def grey(index):
    """8-bit grey of a palette index, so quantising gives the index back."""
    return index * 17


class Canvas:
    """A drawing in screen coordinates, rasterised at SCALE times the size."""

    def __init__(self):
        self.img = Image.new("L", (WIDTH * SCALE, HEIGHT * SCALE), grey(WHITE))
        self.draw = ImageDraw.Draw(self.img)

    @staticmethod
    def _s(v):
        return int(round(v * SCALE))

    def rounded_box(self, box, radius, fill):
        x0, y0, x1, y1 = box
        self.draw.rounded_rectangle(
            (self._s(x0), self._s(y0), self._s(x1 + 1) - 1, self._s(y1 + 1) - 1),
            radius=self._s(radius),
            fill=grey(fill),
        )

    def outline_box(self, box, radius, colour, width=1):
        x0, y0, x1, y1 = box
        self.draw.rounded_rectangle(
            (self._s(x0), self._s(y0), self._s(x1 + 1) - 1, self._s(y1 + 1) - 1),
            radius=self._s(radius),
            outline=grey(colour),
            width=self._s(width),
        )

    def box(self, box, fill):
        x0, y0, x1, y1 = box
        self.draw.rectangle(
            (self._s(x0), self._s(y0), self._s(x1 + 1) - 1, self._s(y1 + 1) - 1), fill=grey(fill)
        )

    def ellipse(self, box, fill=None, outline=None, width=1):
        x0, y0, x1, y1 = box
        self.draw.ellipse(
            (self._s(x0), self._s(y0), self._s(x1 + 1) - 1, self._s(y1 + 1) - 1),
            fill=None if fill is None else grey(fill),
            outline=None if outline is None else grey(outline),
            width=self._s(width),
        )

    def polygon(self, points, fill):
        self.draw.polygon([(self._s(x), self._s(y)) for x, y in points], fill=grey(fill))

    def line(self, points, colour, width):
        self.draw.line(
            [(self._s(x), self._s(y)) for x, y in points],
            fill=grey(colour),
            width=self._s(width),
            joint="curve",
        )

    @staticmethod
    def font(path, size):
        return ImageFont.truetype(path, int(round(size * SCALE)))

    def text_size(self, text, font):
        """Ink width and height of text, in screen pixels."""
        x0, y0, x1, y1 = self.draw.textbbox((0, 0), text, font=font)
        return (x1 - x0) / SCALE, (y1 - y0) / SCALE

    def text(self, xy, text, font, colour, anchor="la"):
        """Text placed by its ink box: anchor "l"/"m"/"r" horizontally and
        "t"/"m"/"b" vertically, so the visible letters sit exactly where asked."""
        x, y = xy
        bx0, by0, bx1, by1 = self.draw.textbbox((0, 0), text, font=font)
        w, h = bx1 - bx0, by1 - by0
        px, py = self._s(x), self._s(y)
        px -= {"l": 0, "m": w // 2, "r": w}[anchor[0]]
        py -= {"t": 0, "m": h // 2, "b": h}[anchor[1]]
        self.draw.text((px - bx0, py - by0), text, font=font, fill=grey(colour))

    def levels(self):
        """The picture as palette indices, row by row from the top."""
        small = self.img.resize((WIDTH, HEIGHT), Image.BOX)
        data = small.tobytes()
        return [
            [(data[y * WIDTH + x] * (LEVELS - 1) + 127) // 255 for x in range(WIDTH)]
            for y in range(HEIGHT)
        ]


def grown(area, margin):
    x0, y0, x1, y1 = area
    return (x0 - margin, y0 - margin, x1 + margin, y1 + margin)


def check_clear(name, rows):
    """The firmware's text areas, with the design's margin, must be white."""
    for area in (grown(COUNT_BAND, KEEP_CLEAR), grown(CLOCK_CORNER, KEEP_CLEAR)):
        x0, y0, x1, y1 = area
        for y in range(max(y0, 0), min(y1, HEIGHT - 1) + 1):
            for x in range(max(x0, 0), min(x1, WIDTH - 1) + 1):
                if rows[y][x] != WHITE:
                    raise SystemExit(
                        "gen_pictures: %s: pixel (%d, %d) inside the text area %s is not white"
                        % (name, x, y, area)
                    )


def bmp_bytes(rows):
    """A 4-bit BMP: 40-byte info header, grey palette, rows bottom-up."""
    row_bytes = WIDTH // 2
    image_size = row_bytes * HEIGHT
    offset = 14 + 40 + 4 * LEVELS
    file_header = struct.pack("<2sIHHI", b"BM", offset + image_size, 0, 0, offset)
    # 2835 pixels per metre is 72 dpi.
    info_header = struct.pack(
        "<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 4, 0, image_size, 2835, 2835, LEVELS, 0
    )
    palette = b"".join(struct.pack("<BBBB", 17 * i, 17 * i, 17 * i, 0) for i in range(LEVELS))
    pixels = bytearray()
    for y in range(HEIGHT - 1, -1, -1):
        row = rows[y]
        for x in range(0, WIDTH, 2):
            pixels.append((row[x] << 4) | row[x + 1])
    return file_header + info_header + palette + bytes(pixels)


# --- shared parts of the layout -------------------------------------------

HEADER = (6, 6, 313, 109)  # dark panel above the count line
FOOTER = (0, 228, WIDTH - 1, HEIGHT - 1)  # dark strip below the clock
CLOCK_FRAME = (CLOCK_CORNER[0] - 7, CLOCK_CORNER[1] - 6, CLOCK_CORNER[2] + 7, CLOCK_CORNER[3] + 6)


def frame(c):
    """Header panel, footer strip, and the frames that make the firmware's
    count line and clock look like part of the design."""
    c.rounded_box(HEADER, 12, PANEL)
    c.box(FOOTER, PANEL)
    c.box((0, 228, WIDTH - 1, 229), SHADE)
    c.outline_box(CLOCK_FRAME, 5, RULE)
    # A small clock face left of the time.
    cx, cy, r = CLOCK_FRAME[0] - 13, (CLOCK_FRAME[1] + CLOCK_FRAME[3]) / 2, 7.5
    c.ellipse((cx - r, cy - r, cx + r, cy + r), outline=SOFT, width=1.6)
    c.line([(cx, cy - 4.5), (cx, cy), (cx + 3.5, cy + 1.5)], SOFT, 1.4)
    # A short rule under the count line's left end, clear of its band.
    c.box((8, 142, 190, 142), PALE)


def right_arrow(c, x0, y_mid, length, height, colour):
    shaft = height * 0.42
    head = height * 0.62
    c.polygon(
        [
            (x0, y_mid - shaft / 2),
            (x0 + length - head, y_mid - shaft / 2),
            (x0 + length - head, y_mid - height / 2),
            (x0 + length, y_mid),
            (x0 + length - head, y_mid + height / 2),
            (x0 + length - head, y_mid + shaft / 2),
            (x0, y_mid + shaft / 2),
        ],
        colour,
    )


def caja(n):
    c = Canvas()
    frame(c)
    # "CAJA" on the panel, the number in a white badge beside it.
    x0, y0, x1, y1 = HEADER
    mid = (y0 + y1) / 2
    c.text((24, mid), "CAJA", c.font(FONT_BOLD, 62), WHITE, "lm")
    badge_r = 44
    bx = x1 - 18 - badge_r
    c.ellipse((bx - badge_r, mid - badge_r, bx + badge_r, mid + badge_r), fill=WHITE)
    c.ellipse(
        (bx - badge_r + 4, mid - badge_r + 4, bx + badge_r - 4, mid + badge_r - 4),
        outline=SHADE,
        width=2,
    )
    c.text((bx, mid), str(n), c.font(FONT_BOLD, 70), BLACK, "mm")
    # The call itself, with an arrow pointing the way.
    right_arrow(c, 12, 169, 58, 36, SHADE)
    c.text((84, 169), "Pase, por favor", c.font(FONT_BOLD, 26), INK, "lm")
    c.text((12, 208), "Le atendemos en la caja %d" % n, c.font(FONT_REGULAR, 12), MID, "lm")
    return c


def cart(c, x, y, colour):
    """A shopping trolley, about 46x34 pixels, top left at (x, y)."""
    w = 2.6
    c.line([(x, y + 2), (x + 7, y + 2), (x + 13, y + 24), (x + 38, y + 24)], colour, w)
    c.polygon(
        [(x + 9, y + 7), (x + 44, y + 7), (x + 39, y + 20), (x + 12.5, y + 20)], colour
    )
    for i in range(1, 4):  # basket slats
        xs = x + 9 + i * 8.5
        c.line([(xs, y + 9), (xs - 1, y + 18)], WHITE, 1.2)
    for wx in (x + 16, x + 34):
        c.ellipse((wx - 3.6, y + 27, wx + 3.6, y + 34.2), fill=colour)


def snowflake(c, cx, cy, r, colour, width):
    for k in range(6):
        a = math.pi / 3 * k
        ex, ey = cx + r * math.cos(a), cy + r * math.sin(a)
        c.line([(cx, cy), (ex, ey)], colour, width)
        for side in (-1, 1):  # small barbs two thirds out
            bx, by = cx + r * 0.62 * math.cos(a), cy + r * 0.62 * math.sin(a)
            b = a + side * math.pi / 4
            tip = (bx + r * 0.3 * math.cos(b), by + r * 0.3 * math.sin(b))
            c.line([(bx, by), tip], colour, width)


def colavacia():
    c = Canvas()
    frame(c)
    cx = (HEADER[0] + HEADER[2]) / 2
    c.text((cx, 46), "Bienvenidos", c.font(FONT_BOLD, 40), WHITE, "mm")
    c.text((cx, 85), "Gracias por elegirnos", c.font(FONT_REGULAR, 15), RULE, "mm")
    for sx, sy, r in ((22, 22, 7), (297, 22, 7), (22, 93, 5), (297, 93, 5)):
        snowflake(c, sx, sy, r, SNOW, 1.2)
    # No queue: any open checkout will do.
    cart(c, 12, 151, SHADE)
    c.text((72, 160), "No hay cola", c.font(FONT_BOLD, 25), INK, "lm")
    c.text((72, 184), "Pase a cualquier caja abierta", c.font(FONT_REGULAR, 13), MID, "lm")
    c.text((12, 208), "Que tenga un buen dia", c.font(FONT_REGULAR, 12), MID, "lm")
    return c


def write_file(path, data):
    """Writes through a temporary name, so an interrupted run leaves no
    truncated asset behind."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: gen_pictures.py OUTDIR\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for path in (FONT_BOLD, FONT_REGULAR):
        if not os.path.exists(path):
            sys.stderr.write(
                "gen_pictures: font %s not found; install fonts-dejavu-core, or run `make deps`\n"
                % path
            )
            return 1
    pictures = [("caja%d.bmp" % n, caja(n)) for n in range(10)]
    pictures.append(("colavacia.bmp", colavacia()))
    for name, canvas in pictures:
        rows = canvas.levels()
        check_clear(name, rows)
        write_file(os.path.join(out, name), bmp_bytes(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
