#!/usr/bin/env python3
"""Checks the generated default assets and their map.

Usage: check_assets.py DIR    (DIR holds default.map and the files it names)

Checks that the map names the eleven pictures and eleven sounds at the
addresses the firmware reads, that no asset runs into the next one, and that
each file is what the firmware expects:
- pictures: 320x240, 4 bits per pixel, uncompressed, pixel data at the offset
  the header gives, grey-ramp palette, and white where the firmware draws the
  count line and the clock;
- announcements: exactly the length played, the same on both channels,
  starting and ending in silence, at a sensible level;
- background tune: exactly the looped length, and a seam without a click.

Prints one line per fault, naming the file, and exits 1 if there is any.
"""

import math
import os
import struct
import sys

WIDTH, HEIGHT = 320, 240
BMP_OFFSET = 118
BMP_SIZE = BMP_OFFSET + WIDTH // 2 * HEIGHT
COUNT_BAND = (0, 120, WIDTH - 1, 135)  # x0, y0, x1, y1 inclusive, from the top
CLOCK_CORNER = (210, 200, 305, 215)
HANDLER_TABLE = 0x0C7FFF00

FULL_SCALE = 32767
QUIET = FULL_SCALE // 100  # -40 dBFS: taken as silence
TUNE_BYTES = 3000000 & 0xFFFFF  # the firmware's loop covers this much

PICTURES = [
    (0x0C210000, "caja0.bmp"),
    (0x0C220000, "caja1.bmp"),
    (0x0C230000, "caja2.bmp"),
    (0x0C240000, "caja3.bmp"),
    (0x0C250000, "colavacia.bmp"),
    (0x0C260000, "caja4.bmp"),
    (0x0C270000, "caja5.bmp"),
    (0x0C280000, "caja6.bmp"),
    (0x0C290000, "caja7.bmp"),
    (0x0C2A0000, "caja8.bmp"),
    (0x0C2B0000, "caja9.bmp"),
]
# (address, file, bytes the firmware plays)
SOUNDS = [
    (0x0C400000, "caja0.pcm", 156000),
    (0x0C427000, "caja1.pcm", 142000),
    (0x0C44E000, "caja2.pcm", 156000),
    (0x0C475000, "caja3.pcm", 160000),
    (0x0C49D000, "caja4.pcm", 160000),
    (0x0C4C5000, "caja5.pcm", 164000),
    (0x0C4EE000, "caja6.pcm", 160000),
    (0x0C516000, "caja7.pcm", 160000),
    (0x0C53E000, "caja8.pcm", 156000),
    (0x0C565000, "caja9.pcm", 156000),
    (0x0C58C000, "blancanavidad.pcm", TUNE_BYTES),
]


class Faults:
    def __init__(self):
        self.lines = []

    def add(self, name, text):
        self.lines.append("%s: %s" % (name, text))


def read_map(path, faults):
    """Entries (address, kind, file) of the map, in file order."""
    name = os.path.basename(path)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except OSError as e:
        faults.add(name, "cannot read the map (%s); build the `assets` target first" % e.strerror)
        return []
    entries = []
    for number, line in enumerate(lines, 1):
        fields = line.split("#", 1)[0].split()
        if not fields:
            continue
        if len(fields) != 3:
            faults.add(name, "line %d: expected <address> <kind> <file>" % number)
            continue
        try:
            address = int(fields[0], 16)
        except ValueError:
            faults.add(name, "line %d: address %r is not hexadecimal" % (number, fields[0]))
            continue
        if fields[1] not in ("bmp", "pcm", "wav"):
            faults.add(name, "line %d: kind %r is not bmp, pcm or wav" % (number, fields[1]))
            continue
        entries.append((address, fields[1], fields[2]))
    return entries


def check_map(entries, faults):
    expected = [(a, "bmp", f) for a, f in PICTURES] + [(a, "pcm", f) for a, f, _ in SOUNDS]
    got = set(entries)
    for entry in expected:
        if entry not in got:
            faults.add("default.map", "missing the line 0x%08x %s %s" % entry)
    for entry in entries:
        if entry not in expected:
            faults.add("default.map", "unexpected line 0x%08x %s %s" % entry)


def check_layout(directory, entries, faults):
    """Each asset ends before the next one starts and below the handler table."""
    spans = []
    for address, _, file in entries:
        path = os.path.join(directory, file)
        if os.path.exists(path):
            spans.append((address, address + os.path.getsize(path), file))
    spans.sort()
    for (a0, e0, f0), (a1, _, f1) in zip(spans, spans[1:]):
        if e0 > a1:
            faults.add(f0, "ends at 0x%08x, past the start of %s at 0x%08x" % (e0, f1, a1))
    for address, end, file in spans:
        if end > HANDLER_TABLE:
            faults.add(
                file, "ends at 0x%08x, over the handler table at 0x%08x" % (end, HANDLER_TABLE)
            )


def check_picture(path, faults):
    name = os.path.basename(path)
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != BMP_SIZE:
        faults.add(name, "%d bytes, expected %d" % (len(data), BMP_SIZE))
        return
    magic, size, reserved1, reserved2, offset = struct.unpack_from("<2sIHHI", data, 0)
    info = struct.unpack_from("<IiiHHIIiiII", data, 14)
    header_size, width, height, planes, bpp, compression, image_size, _, _, used, _ = info
    fields = [
        ("signature", magic, b"BM"),
        ("file size field", size, BMP_SIZE),
        ("reserved fields", (reserved1, reserved2), (0, 0)),
        ("pixel data offset", offset, BMP_OFFSET),
        ("information header size", header_size, 40),
        ("width", width, WIDTH),
        ("height (positive: rows bottom-up)", height, HEIGHT),
        ("planes", planes, 1),
        ("bits per pixel", bpp, 4),
        ("compression (BI_RGB)", compression, 0),
    ]
    for label, value, want in fields:
        if value != want:
            faults.add(name, "%s is %r, expected %r" % (label, value, want))
    if image_size not in (0, BMP_SIZE - BMP_OFFSET):
        faults.add(name, "image size field is %d" % image_size)
    if used not in (0, 16):
        faults.add(name, "palette count field is %d, expected 16" % used)
    for i in range(16):
        entry = tuple(data[54 + 4 * i : 58 + 4 * i])
        if entry != (17 * i, 17 * i, 17 * i, 0):
            faults.add(name, "palette entry %d is %r, expected a grey ramp" % (i, entry))
            break

    def index(x, y):  # palette index at screen (x, y), y from the top
        byte = data[BMP_OFFSET + (HEIGHT - 1 - y) * (WIDTH // 2) + x // 2]
        return byte >> 4 if x % 2 == 0 else byte & 0xF

    for label, (x0, y0, x1, y1) in (("count line", COUNT_BAND), ("clock", CLOCK_CORNER)):
        dirty = [(x, y) for y in range(y0, y1 + 1) for x in range(x0, x1 + 1) if index(x, y) != 15]
        if dirty:
            faults.add(
                name,
                "%d pixels not white in the %s area x %d..%d, y %d..%d, first at (%d, %d)"
                % ((len(dirty), label, x0, x1, y0, y1) + dirty[0]),
            )
    dark = sum(1 for y in range(HEIGHT) for x in range(0, WIDTH, 2) if index(x, y) < 8)
    if dark < 1000:
        faults.add(name, "almost blank: only %d dark pixels" % dark)


def frames(data):
    samples = struct.unpack("<%dh" % (len(data) // 2), data)
    return samples[0::2], samples[1::2]


def dbfs(value):
    return 20 * math.log10(max(value, 1) / FULL_SCALE)


def check_announcement(path, length, faults):
    name = os.path.basename(path)
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != length:
        faults.add(name, "%d bytes, expected exactly %d" % (len(data), length))
        return
    left, right = frames(data)
    if left != right:
        faults.add(name, "the two channels differ")
    peak = max(max(map(abs, left)), max(map(abs, right)))
    if not -6.0 <= dbfs(peak) <= -1.0:
        faults.add(name, "peak at %.1f dBFS, expected about -3" % dbfs(peak))
    edge = 32
    if max(map(abs, left[:edge] + left[-edge:] + right[:edge] + right[-edge:])) > QUIET:
        faults.add(name, "does not start and end in silence (a click)")
    loud = [i for i, v in enumerate(left) if abs(v) > QUIET]
    if not loud or (loud[-1] - loud[0]) / 31250 < 0.5:
        faults.add(name, "less than half a second of sound")


def check_tune(path, length, faults):
    name = os.path.basename(path)
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != length:
        faults.add(name, "%d bytes, expected exactly %d (the looped part)" % (len(data), length))
        return
    left, right = frames(data)
    for label, ch in (("left", left), ("right", right)):
        if max(map(abs, ch)) < FULL_SCALE // 20:
            faults.add(name, "%s channel is (almost) silent" % label)
        # The loop joins the last frame to the first. Quiet on both sides of
        # the seam is fine; otherwise the steps next to it must look like the
        # steps further away.
        near = 16
        if max(map(abs, ch[-near:] + ch[:near])) <= QUIET:
            continue
        around = ch[-64:] + ch[:64]
        steps = [abs(b - a) for a, b in zip(around, around[1:])]
        seam = max(steps[59:68])  # within four frames of the seam (step 63)
        typical = max(steps[:59] + steps[68:])
        if seam > 2 * typical + 16:
            faults.add(
                name, "%s channel jumps by %d at the loop point (a click)" % (label, seam)
            )


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: check_assets.py DIR\n")
        return 2
    directory = argv[1]
    faults = Faults()
    entries = read_map(os.path.join(directory, "default.map"), faults)
    if entries:
        check_map(entries, faults)
        check_layout(directory, entries, faults)
    for _, file in PICTURES:
        path = os.path.join(directory, file)
        if not os.path.exists(path):
            faults.add(file, "missing; build the `assets` target")
        else:
            check_picture(path, faults)
    for _, file, length in SOUNDS:
        path = os.path.join(directory, file)
        if not os.path.exists(path):
            faults.add(file, "missing; build the `assets` target")
        elif file == "blancanavidad.pcm":
            check_tune(path, length, faults)
        else:
            check_announcement(path, length, faults)
    for line in faults.lines:
        print("check_assets: " + line)
    if faults.lines:
        return 1
    count = (len(PICTURES), len(SOUNDS))
    print("check_assets: the map, %d pictures and %d sounds are fine" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
