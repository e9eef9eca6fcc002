"""Shared pieces of the package's tests: the firmware brought to its main
loop, where the example programs are, a small PNG reader."""

import os
import struct
import zlib

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("VBOARD_BUILD", os.path.join(HERE, "..", "..", "build"))


def examples_dir():
    return os.path.join(BUILD, "examples")


@pytest.fixture
def example():
    def path(name):
        p = os.path.join(examples_dir(), name)
        if not os.path.isfile(p):
            pytest.fail(f"{p} is missing: build the examples (make build)")
        return p

    return path


DATE = "31\n12\n23\n9\n5\n0\n"


def boot(board):
    """The firmware from power-on to its main loop: the date answered at the
    first question, the clock at 9:05:00 from then on."""
    board.run_until(console="  - Dia: ", timeout=1)
    board.type(DATE)
    board.run_until(console="  - Segundo: ", timeout=1)
    board.run_until(time=1.3)
    return board


def read_grey_png(data):
    """Width, height and the 8-bit grey pixels of a PNG as the board writes them."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 0), "8-bit grey"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    rows, prev = [], bytes(width)
    for y in range(height):
        f, line = raw[y * (width + 1)], bytearray(raw[y * (width + 1) + 1 : (y + 1) * (width + 1)])
        for x in range(width):
            a = line[x - 1] if x else 0
            b, c = prev[x], prev[x - 1] if x else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, b"".join(rows)
