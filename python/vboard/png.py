"""PNG pictures of the panel read back into grey levels, as the scenario
runner reads the pictures `expect panel ... matches` names."""

import struct
import zlib

from .board import BoardError, Panel

_CHANNELS = {0: 1, 2: 3, 4: 2, 6: 4}  # grey, RGB, grey+alpha, RGBA


def _unfilter(raw, width, height, bpp):
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    pos = 0
    for _ in range(height):
        f = raw[pos]
        line = bytearray(raw[pos + 1 : pos + 1 + stride])
        pos += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif f != 0:
                raise BoardError(f"bad PNG filter {f}")
        rows.append(bytes(line))
        prev = line
    return rows


def load_png(path):
    """An 8-bit PNG (grey or colour, with or without alpha) as a Panel of
    grey levels: each pixel's grey g becomes (255 - g + 8) // 17, colour
    taken as its luma, alpha composited on white."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise BoardError(f"{path} is not a PNG file")
    pos, idat, head = 8, bytearray(), None
    while pos + 8 <= len(data):
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + n
    if head is None:
        raise BoardError(f"{path} has no PNG header")
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in _CHANNELS or interlace:
        raise BoardError(f"{path}: only 8-bit, non-interlaced grey or colour PNGs are read")
    bpp = _CHANNELS[colour]
    rows = _unfilter(zlib.decompress(bytes(idat)), width, height, bpp)
    levels = bytearray()
    for row in rows:
        for x in range(width):
            px = row[x * bpp : (x + 1) * bpp]
            if colour in (0, 4):
                g = px[0]
            else:
                g = (299 * px[0] + 587 * px[1] + 114 * px[2] + 500) // 1000
            if colour in (4, 6):
                alpha = px[-1]
                g = (g * alpha + 255 * (255 - alpha) + 127) // 255
            levels.append((255 - g + 8) // 17)
    return Panel(width, height, bytes(levels), True)
