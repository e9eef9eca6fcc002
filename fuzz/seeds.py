#!/usr/bin/env python3
"""Writes the first corpus of each fuzz target into DIR/<target>/."""
import os
import struct
import sys

out, root = sys.argv[1], sys.argv[2]


def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# Scenarios: the examples, and a line of every command.
for n in sorted(os.listdir(os.path.join(root, "scenarios"))):
    if n.endswith(".vbs"):
        with open(os.path.join(root, "scenarios", n), "rb") as f:
            put("scenario", n, f.read())
put("scenario", "all.vbs", "\n".join([
    "rtc 23-12-24-12:00:00", "show console timed", 'forbid console "ERR"', 'type "a\\x1b\\n"',
    "key 3 hold 60ms bounce times 2", "key a down", "key a up bounce", "button left hold 1s",
    "wait 1.5s", "at 2min", 'expect console "x" within 10ms', 'expect no console "y" within 1us',
    "expect leds left on right off within 1s", "expect digit blank", "expect digit F within 1ms",
    "expect panel 0 0 320 240 grey 15", "expect panel 8 120 146 16 matches p.png within 2s",
    "screenshot s.png 8 120 146 16 scale 3", "record start a.wav", "record stop", ""]))


def wav(data):
    fmt = struct.pack("<HHIIHH", 1, 2, 31250, 125000, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def bmp():
    pal = bytes(64)
    off = 54 + len(pal)
    hdr = b"BM" + struct.pack("<IHHI", off + 38400, 0, 0, off)
    info = struct.pack("<IiiHHIIiiII", 40, 320, 240, 1, 4, 0, 38400, 0, 0, 16, 0)
    return hdr + info + pal + bytes(38400)


put("asset_map", "wav", b"0x0c300000 wav a.wav\n\0" + wav(bytes(64)))
put("asset_map", "pcm", b"# sounds\n0x0c300000 pcm a.pcm\n0x0c310000 pcm b.pcm\n\0" + bytes(16))
put("asset_map", "bmp", b"0x0c210000 bmp a.bmp\n0x0C220000 bmp /x/b.bmp # two\n\0" + bmp())

for p in ("build-fuzz/firmware/firmware.elf", "build-fuzz/monitor/monitor.elf"):
    path = os.path.join(root, p)
    if os.path.exists(path):
        with open(path, "rb") as f:
            put("elf", os.path.basename(p), f.read())


def frame(payload):
    return "$%s#%02x" % (payload, sum(payload.encode()) & 0xFF)


packets = ["qSupported:multiprocess+;swbreak+;hwbreak+", "QStartNoAckMode", "?", "g", "p0",
           "pf", "p19", "P0=01000000", "m0c000000,40", "M0c100000,4:00000000",
           "X0c100000,2:ab", "Z0,c000100,4", "z0,c000100,4", "Z2,c100000,4", "z2,c100000,4",
           "Z3,1d00000,4", "vCont?", "vCont;c", "s", "c", "qRcmd,68656c70", "qRcmd,6b65792033",
           "qRcmd,74797065202261220a", "qRcmd,74696d65", "qRcmd,7265736574", "qXfer:features:read:target.xml:0,ffb",
           "qC", "qfThreadInfo", "qsThreadInfo", "qAttached", "Hg0", "T1", "D", "vKill;1", "k"]
put("gdb", "session", "+".join(frame(p) for p in packets))
put("gdb", "noise", "\x03+-$g#00" + frame("m0,10") + "}$#" + frame("X0c000000,1:}\x03"))

# Snapshots: the edits of the real snapshot the target starts from; none.
put("snapshot", "none", b"\xff\xff\xff\xff")
put("snapshot", "cut", struct.pack("<I", 64))
