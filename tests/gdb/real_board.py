#!/usr/bin/env python3
"""The real board's load script and SDRAM bundle (vboard-loadgen), proved on
the virtual board with the real gdb-multiarch.

  ram        for each map of a table: the RAM the board's own loader fills,
             read through gdb at power-on, equals sdram.bin and equals what
             load.gdb puts into a board started without assets; load.gdb
             leaves the core as the resident monitor starts main
  run        a board loaded by its own asset loader, a board without assets
             loaded by build/board/load.gdb once its monitor reached main
             (as on the real board), and a board given only
             build/board/sdram.bin (--load, --entry) run the start-up, the
             date dialogue and a customer call: the same console text, the
             same panel and the same sound
  generator  bad maps and options are refused with a message and nothing
             written; a different map gives a different script

Inputs come at breakpoints (the clock's once-a-second interrupt), so both
runs get them at the same emulated instants.
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gdb_session import GUARD, Mi, Vboard, check, free_port, run_test  # noqa: E402

BASE = 0x0C100000
RTC = "23-12-24-12:00:00"
DATE = r"31\\n12\\n23\\n9\\n5\\n0\\n"  # as MI carries a console command's backslashes


class Board(Vboard):
    """vboard with a debugger port (headless unless a browser port is given)."""

    def __init__(self, args, assets, extra=(), headless=True):
        """assets None: no image and no assets, only what `extra` loads."""
        port = free_port()
        image = ["--firmware", args.firmware, "--assets", assets] if assets else []
        self.start(port, [args.vboard, *image, "--rtc", RTC, "--fast", "--gdb", str(port),
                          *(["--headless"] if headless else []), *extra])


def gdb(args, port, commands):
    cmd = [args.gdb, "-batch", "-nx", args.firmware, "-ex", "target remote :%d" % port]
    for c in commands:
        cmd += ["-x", c[3:]] if c.startswith("-x ") else ["-ex", c]
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=GUARD)
    check(r.returncode == 0 and "Remote connection closed" not in r.stdout,
          "gdb exit status %d" % r.returncode, r.stdout)
    return r.stdout


def loadgen(args, assets, out, *options):
    return subprocess.run([args.loadgen, "--firmware", args.firmware, "--assets", assets,
                           "--out", out, *options], capture_output=True, text=True,
                          timeout=GUARD)


def bundle_info(path):
    info = {}
    with open(path) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.strip().split("=", 1)
                info[k] = int(v, 0)
    return info


# --- maps ------------------------------------------------------------------

def read_map(path):
    """(address, kind, absolute file) for each asset line."""
    out = []
    with open(path) as f:
        for line in f:
            w = line.split("#", 1)[0].split()
            if w:
                out.append((int(w[0], 0), w[1], os.path.join(os.path.dirname(path), w[2])))
    return out


def write_map(path, assets):
    with open(path, "w") as f:
        for addr, kind, file in assets:
            f.write("0x%08x %s %s\n" % (addr, kind, file))


def wav_of(pcm, wav):
    """The PCM as a WAV with a chunk before the samples, so that a loader that
    skips a fixed 44-byte header would place the wrong bytes."""
    with open(pcm, "rb") as f:
        data = f.read()
    fmt = struct.pack("<HHIIHH", 1, 2, 31250, 31250 * 4, 4, 16)
    info = b"INFOISFT\x06\x00\x00\x00vboard"
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt +
            b"LIST" + struct.pack("<I", len(info)) + info +
            b"data" + struct.pack("<I", len(data)) + data)
    with open(wav, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def wav_map(args, tmp):
    """The default map with checkout 3's announcement as a WAV, and the last
    sound moved up so that it is cut at the monitor's stacks."""
    assets = []
    for addr, kind, file in read_map(args.assets):
        if file.endswith("caja3.pcm"):
            wav = os.path.join(tmp, "caja3.wav")
            wav_of(file, wav)
            kind, file = "wav", wav
        if file.endswith("blancanavidad.pcm"):
            addr = 0x0C780000
        assets.append((addr, kind, file))
    path = os.path.join(tmp, "wav.map")
    write_map(path, assets)
    return path


# --- ram -------------------------------------------------------------------

def test_ram(args):
    tmp = tempfile.mkdtemp()
    empty = os.path.join(tmp, "empty.map")
    open(empty, "w").close()
    # The build's own files for the default map; a WAV map made here.
    custom = os.path.join(tmp, "custom")
    os.mkdir(custom)
    cmap = wav_map(args, tmp)
    r = loadgen(args, cmap, custom, "--no-start", "--reset")
    check(r.returncode == 0, "loadgen for the WAV map", r.stderr)
    nostart = os.path.join(tmp, "nostart")
    os.mkdir(nostart)
    r = loadgen(args, args.assets, nostart, "--no-start")
    check(r.returncode == 0, "loadgen --no-start", r.stderr)
    cases = [
        ("default map", args.assets, args.board_dir, os.path.join(nostart, "load.gdb")),
        ("a WAV, a sound cut at the stacks", cmap, custom, os.path.join(custom, "load.gdb")),
    ]
    for name, amap, outdir, script in cases:
        bundle = os.path.join(outdir, "sdram.bin")
        info = bundle_info(os.path.join(outdir, "sdram.txt"))
        with open(bundle, "rb") as f:
            want = f.read()
        check(info["address"] == BASE and info["size"] == len(want) and
              info["end"] == BASE + len(want), "%s: sdram.txt" % name, str(info))
        last = max(a + (os.path.getsize(f) if k != "wav" else 0) for a, k, f in read_map(amap))
        check(info["end"] == min(last, 0x0C7F0000), "%s: the bundle ends with the last asset (%x)"
              % (name, info["end"]), str(info))
        ends = "0x%x 0x%x" % (BASE, info["end"])
        # The board's own loader, at power-on.
        b = Board(args, amap)
        ref = os.path.join(tmp, "loader.bin")
        gdb(args, b.port, ["dump binary memory %s %s" % (ref, ends), "kill"])
        b.finish()
        with open(ref, "rb") as f:
            check(f.read() == want, "%s: sdram.bin is the loader's RAM" % name)
        # A board without assets, loaded by the script and left at main.
        b = Board(args, empty)
        got = os.path.join(tmp, "script.bin")
        out = gdb(args, b.port, ["-x " + script, "dump binary memory %s %s" % (got, ends),
                                 "info registers"] +
                  [c for m in (0xDB, 0xD7, 0xD2, 0xD1, 0xDF)
                   for c in ("set $cpsr = 0x%x" % m, "print/x $sp")] +
                  ["kill"])
        b.finish()
        with open(got, "rb") as f:
            check(f.read() == want, "%s: load.gdb fills RAM as the loader does" % name, out)
        regs = dict(re.findall(r"^(\w+) +(0x[0-9a-f]+)", out, re.M))
        check(regs.get("pc") == "0xc100000" and regs.get("cpsr") == "0xd3" and
              regs.get("sp") == "0xc7ff000", "%s: stopped at main in SVC mode, IRQ and FIQ "
              "masked, on the monitor's stack" % name, out)
        stacks = re.findall(r"^\$\d+ = (0x[0-9a-f]+)", out, re.M)
        check(stacks == ["0xc7f6000", "0xc7f6800", "0xc7fb000", "0xc7f7000", "0xc7f5800"],
              "%s: the monitor's stacks for UND, ABT, IRQ, FIQ, SYS: %s" % (name, stacks), out)
    print("PASS ram")


# --- run -------------------------------------------------------------------

def http(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=GUARD) as r:
        return r.read()


def sounds(wav):
    """What was played, as the runs of frames between silences: the two runs
    start main a few instructions apart, so a silence between two sounds may
    differ by a frame."""
    with open(wav, "rb") as f:
        data = f.read()
    data = data[data.index(b"data") + 8:]
    runs, cur = [], bytearray()
    for i in range(0, len(data) - 3, 4):
        fr = data[i:i + 4]
        if fr == b"\0\0\0\0":
            if cur:
                runs.append(bytes(cur))
                cur = bytearray()
        else:
            cur += fr
    if cur:
        runs.append(bytes(cur))
    return runs


def one_run(args, tmp, name, assets, load, extra=()):
    wav = os.path.join(tmp, name + ".wav")
    b = Board(args, assets, ["--port", "0", "--wav", wav, *extra], headless=False)
    web = int(re.search(r"the board is at http://127\.0\.0\.1:(\d+)/", b.err).group(1))
    mi = Mi(args, b.port)
    mi.send("-target-select remote :%d" % b.port)
    mi.until("^connected")
    mi.send("-break-insert isr_lcd_fechas")
    mi.until("^done")
    mi.send('-interpreter-exec console "monitor type %s"' % DATE)
    mi.until("^done")
    if load:  # the script ends by letting the firmware run
        # As on the real board, the monitor in flash sets up the memory
        # controller (SDRAM, bus widths and wait states) before the probe
        # halts the core and the script loads.
        mi.send("-break-insert -t main")
        mi.until("^done")
        mi.send("-exec-continue")
        line, _ = mi.until("*stopped")
        check('func="main"' in line, "%s: the monitor reaches main" % name, mi.log)
        mi.send('-interpreter-exec console "source %s"' % load)
    else:
        mi.send("-exec-continue")
    # Open checkout 3, a customer arrives, the call, and a few seconds more.
    presses = {2: "A", 3: "3", 4: "E"}
    for tick in range(1, 12):
        line, _ = mi.until("*stopped")
        check('func="isr_lcd_fechas"' in line, "%s: tick %d" % (name, tick), mi.log)
        if tick in presses:
            mi.send('-interpreter-exec console "monitor key %s"' % presses[tick])
            mi.until("^done")
        if tick < 11:
            mi.send("-exec-continue")
    panel = http(web, "/panel.png")
    mi.send('-interpreter-exec console "kill"')
    mi.until("^done")
    mi.send("-gdb-exit")
    mi.p.wait(GUARD)
    rc, err, console = b.finish()
    check(rc == 0, "%s: vboard exit status %d" % (name, rc), err)
    return console, panel, sounds(wav), mi.log


def test_run(args):
    tmp = tempfile.mkdtemp()
    empty = os.path.join(tmp, "empty.map")
    open(empty, "w").close()
    ref = one_run(args, tmp, "loader", args.assets, None)
    console = ref[0]
    for text in ("Introduzca fecha", "Abre la caja numero 3",
                 "Al menos hay un cliente esperando\npase a la caja  numero 3\n"):
        check(text in console, "the reference run shows %r" % text, console)
    check(ref[1][:8] == b"\x89PNG\r\n\x1a\n", "a panel", ref[1][:40])
    played = sum(len(r) for r in ref[2])
    check(played > 100000, "sound played (%d bytes)" % played)
    bundle = os.path.join(args.board_dir, "sdram.bin")
    info = bundle_info(os.path.join(args.board_dir, "sdram.txt"))
    ways = [
        # A board with no assets, loaded through gdb by the script.
        ("script", empty, os.path.join(args.board_dir, "load.gdb"), ()),
        # The bundle alone, put where sdram.txt says, entered by the monitor.
        ("bundle", None, None, ("--load", "%s@0x%x" % (bundle, info["address"]),
                                "--entry", "0x%x" % info["main"])),
    ]
    for name, assets, load, extra in ways:
        got = one_run(args, tmp, name, assets, load, extra)
        check(got[0] == console, "%s: the same console text" % name,
              "loader:\n%s\n%s:\n%s" % (console, name, got[0]))
        check(got[1] == ref[1], "%s: the same panel" % name)
        check(got[2] == ref[2], "%s: the same sound" % name)
    print("PASS run")


# --- generator -------------------------------------------------------------

def test_generator(args):
    tmp = tempfile.mkdtemp()
    assets = read_map(args.assets)
    odd = os.path.join(tmp, "it's.bmp")
    shutil.copy(assets[0][2], odd)

    def map_of(name, lines):
        path = os.path.join(tmp, name)
        write_map(path, lines)
        return path

    moved = [(a + 0x1000 if f.endswith("caja0.bmp") else a, k, f) for a, k, f in assets]
    # Maps and options refused, each with the words its message must hold.
    refused = [
        ("missing map", [os.path.join(tmp, "none.map")], "cannot open asset map"),
        ("missing asset", [map_of("missing.map", [(0x0C210000, "bmp", "/nonexistent.bmp")])],
         "cannot open"),
        ("overlaps the image", [map_of("over.map", [(0x0C100000, "bmp", assets[0][2])])],
         "overlaps the firmware"),
        ("below the image", [map_of("low.map", [(0x0C000000, "bmp", assets[0][2])])],
         "below the image's base"),
        ("a quote in a path", [map_of("quote.map", [(0x0C210000, "bmp", odd)])],
         "may hold only letters"),
        ("unknown option", [args.assets, "--frobnicate"], "unknown option"),
    ]
    for name, (amap, *opts), words in refused:
        out = os.path.join(tmp, "out-" + name.replace(" ", "-"))
        os.mkdir(out)
        r = loadgen(args, amap, out, *opts)
        check(r.returncode == 2 and words in r.stderr, "%s: status %d, message %r"
              % (name, r.returncode, r.stderr), r.stderr)
        check(os.listdir(out) == [], "%s: nothing written: %s" % (name, os.listdir(out)))

    def script(amap, *opts):
        out = tempfile.mkdtemp(dir=tmp)
        r = loadgen(args, amap, out, *opts)
        check(r.returncode == 0, "loadgen %s" % " ".join(opts), r.stderr)
        with open(os.path.join(out, "load.gdb")) as f:
            return f.read()

    plain = script(args.assets)
    check(plain.rstrip().endswith("continue") and "monitor reset" not in plain, "default", plain)
    check("monitor reset init\n" in script(args.assets, "--reset"), "--reset")
    check("monitor reset halt\n" in script(args.assets, "--reset-command", "monitor reset halt"),
          "--reset-command")
    check(not script(args.assets, "--no-start").rstrip().endswith("continue"), "--no-start")
    other = script(map_of("moved.map", moved))
    check(re.search(r"^restore \S+caja0\.bmp binary 0x0c211000$", other, re.M) and
          other != plain, "a different map gives a different script", other)
    with open(os.path.join(args.board_dir, "load.gdb")) as f:
        check(f.read() == plain, "build/board/load.gdb is the default map's script")
    print("PASS generator")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("test", choices=["ram", "run", "generator"])
    ap.add_argument("--vboard", required=True)
    ap.add_argument("--loadgen", required=True)
    ap.add_argument("--board-dir", required=True, help="where the build put load.gdb")
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--assets", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    args = ap.parse_args()
    return run_test(globals()["test_" + args.test], args, GUARD * 3)


if __name__ == "__main__":
    sys.exit(main())
