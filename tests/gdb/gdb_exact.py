#!/usr/bin/env python3
"""Single steps and watchpoints at the exact instruction, under the real
gdb-multiarch, on a small image of our own (stepwatch.S):

  stepi    across bl, bx lr, ldmfd sp!, {..., pc}, an SWI and an interrupt let
           through by a store to INTMSK: each moves exactly one instruction
  watch    watch, rwatch and awatch on a word stored and loaded three times:
           each hit right after the accessing instruction with gdb's old and
           new values; a watch on PDATB hit at the store that writes it while
           the polling wait before it is skipped

Everything waits on what the programs print, never on the wall clock.
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gdb_session as gs  # noqa: E402


def symbols(args):
    out = subprocess.run([args.nm, args.image], stdout=subprocess.PIPE, text=True, check=True).stdout
    return {f[2]: int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 3}


def session(args, commands):
    port = gs.free_port()
    vargs = argparse.Namespace(vboard=args.vboard, firmware=args.image, assets=args.assets)
    vb = gs.Vboard(vargs, port)
    rc, out = gs.gdb_batch(argparse.Namespace(gdb=args.gdb, firmware=args.image), port,
                           commands + ["kill"])
    vrc, verr, _ = vb.finish()
    gs.check(rc == 0, "gdb exit status %d" % rc, out)
    gs.check("Remote connection closed" not in out, "no protocol trouble", out)
    return out, verr


def pcs_of(out):
    return [int(m.group(1), 16) for m in re.finditer(r"^PC=(0x[0-9a-f]+)$", out, re.M)]


def test_stepi(args):
    s = symbols(args)
    show = 'printf "PC=0x%x\\n", $pc'
    cmds = ["break calls", "continue", show]
    # bl, add, bx lr; bl, stmfd, mov, ldmfd {r4, pc}; swi
    cmds += ["stepi", show] * 8
    cmds += ["break unmask", "continue", show, "stepi", show, "stepi", show]
    out, _ = session(args, cmds)
    got = pcs_of(out)
    want = [s["calls"],
            s["leaf"], s["leaf_return"], s["after_leaf"],
            s["framed"], s["framed"] + 4, s["framed_return"], s["after_framed"],
            0x08,                      # the SWI vector: the SWI itself was the step
            s["unmask"],
            0x18,                      # the store let timer 0 in: the IRQ vector is next
            None]
    gs.check(len(got) == len(want), "one PC per stop: %s" % [hex(p) for p in got], out)
    for i, (g, w) in enumerate(zip(got, want)):
        if w is not None:
            gs.check(g == w, "stop %d: pc 0x%x, expected 0x%x" % (i, g, w), out)
    # From the vector, one more instruction: the monitor's branch to its dispatcher.
    gs.check(got[-1] not in (0x18, 0x1c), "one step from the IRQ vector moves on", out)
    print(out)


def test_watch(args):
    s = symbols(args)
    show = 'printf "PC=0x%x\\n", $pc'
    word = "*(int *)0x%x" % s["word"]
    cmds = ["break counter", "continue", "delete", "watch " + word]
    cmds += ["continue", show] * 3
    cmds += ["delete", "monitor power-cycle", "break counter", "continue", "delete", "rwatch " + word]
    cmds += ["continue", show] * 3
    cmds += ["delete", "monitor power-cycle", "break counter", "continue", "delete", "awatch " + word]
    cmds += ["continue", show] * 6
    cmds += ["delete", "monitor time",
             "watch *(volatile unsigned *)0x%x" % 0x01d2000c, "continue", show, "monitor time"]
    out, _ = session(args, cmds)
    e = gs.Expect(out)
    for n, (old, new) in enumerate([(0, 1), (1, 2), (2, 3)]):
        e(r"^Hardware watchpoint \d+: \*\(int \*\)0x[0-9a-f]+\n\nOld value = %d\nNew value = %d\n"
          % (old, new), "write %d" % n)
    for n in range(3):
        e(r"^Hardware read watchpoint \d+: \*\(int \*\)0x[0-9a-f]+\n\nValue = %d\n" % (n + 1),
          "read %d" % n)
    for n, (old, new) in enumerate([(0, 1), (1, 2), (2, 3)]):
        e(r"^Hardware access \(read/write\) watchpoint \d+: \*\(int \*\)0x[0-9a-f]+\n\n"
          r"(Old value = %d\nNew value = %d|Value = %d)\n" % (old, new, old), "access store %d" % n)
        e(r"^Hardware access \(read/write\) watchpoint \d+: \*\(int \*\)0x[0-9a-f]+\n\nValue = %d\n"
          % new, "access load %d" % n)
    before = e(r"^emulated time [0-9.]+ s, [0-9]+ instructions, ([0-9]+) in skipped loop passes",
               "time before the port")
    m = e(r"^Hardware watchpoint \d+: \*\(volatile unsigned \*\)0x1d2000c\n\nOld value = (\d+)\n"
          r"New value = (\d+)\n", "PDATB written")
    gs.check(int(m.group(1)) & 0x600 == 0 and int(m.group(2)) & 0x600 == 0x600,
             "the store set both LED pins", out)
    after = e(r"^emulated time [0-9.]+ s, [0-9]+ instructions, ([0-9]+) in skipped loop passes",
              "time after the port")
    got = pcs_of(out)
    after_store = lambda n: s[n] + 4
    want = [after_store("store1"), after_store("store2"), after_store("store3"),
            after_store("load1"), after_store("load2"), after_store("load3"),
            after_store("store1"), after_store("load1"), after_store("store2"),
            after_store("load2"), after_store("store3"), after_store("load3"),
            s["after_port"]]
    gs.check(got == want, "stops right after each access: %s, expected %s"
             % ([hex(p) for p in got], [hex(p) for p in want]), out)
    skipped = int(after.group(1)) - int(before.group(1))
    gs.check(skipped > 10000, "the wait before the port was skipped (%d instructions)" % skipped, out)
    print(out)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("test", choices=["stepi", "watch"])
    ap.add_argument("--vboard", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--assets", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    a = ap.parse_args()
    try:
        {"stepi": test_stepi, "watch": test_watch}[a.test](a)
    except gs.Failure as f:
        print("FAIL: %s" % f)
        sys.exit(1)
