#!/usr/bin/env python3
"""Single steps and watchpoints at the exact instruction, under the real
gdb-multiarch, on a small image of our own (stepwatch.S):

  stepi    across bl, bx lr, ldmfd sp!, {..., pc}, an SWI and an interrupt let
           through by a store to INTMSK: each moves exactly one instruction
  thumb    on the Thumb example (examples/thumb_timer): a breakpoint in its
           Thumb interrupt handler hit again and again by continue, the CPSR
           with T there, Thumb disassembly, stepi a halfword at a time, and a
           step off the handler's BX back into ARM
  watch    watch, rwatch and awatch on a word stored and loaded three times:
           each hit right after the accessing instruction with gdb's old and
           new values; a watch on PDATB hit at the store that writes it while
           the polling wait before it is skipped
  reverse  reverse-stepi back across bl, bx lr, ldmfd {..., pc} and an IRQ
           entry, each to the registers as they were one instruction before;
           reverse-continue to a breakpoint, to a watch at the store that
           wrote the word and to an rwatch at the load that read it; reverse-finish to the call; forward again to the
           same state; the start of the history

Everything waits on what the programs print, never on the wall clock.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gdb_session as gs  # noqa: E402


def symbols(args):
    out = subprocess.run([args.nm, args.image], stdout=subprocess.PIPE, text=True, check=True).stdout
    return {f[2]: int(f[0], 16) for f in (l.split() for l in out.splitlines()) if len(f) == 3}


def session(args, commands, extra=()):
    port = gs.free_port()
    vargs = argparse.Namespace(vboard=args.vboard, firmware=args.image, assets=args.assets)
    vb = gs.Vboard(vargs, port, extra)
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


def test_thumb(args):
    s = symbols(args)
    handler = s["timer0_handler"] & ~1
    show = ('printf "PC=0x%%x CPSR=0x%%x ticks=%%d\\n", $pc, $cpsr, *(int *)0x%x'
            % s["ticks"])
    cmds = ["break timer0_handler", "continue", show, "continue", show, "continue", show,
            "x/3i $pc", "stepi", show, "stepi", show]
    # The handler's BX lr back to the ARM entry code.
    cmds += ["delete", "tbreak *0x%x" % (handler + 0x10), "continue", show, "stepi", show]
    out, _ = session(args, cmds, ("--boot", "entry"))
    stops = [(int(m.group(1), 16), int(m.group(2), 16), int(m.group(3)))
             for m in re.finditer(r"^PC=(0x[0-9a-f]+) CPSR=(0x[0-9a-f]+) ticks=(\d+)$", out, re.M)]
    gs.check(len(stops) == 7, "one line per stop: %s" % stops, out)
    # gdb's breakpoint in Thumb code (a halfword, past the prologue) hit each time.
    bp = stops[0][0]
    gs.check(handler <= bp < handler + 0x10, "stopped in the handler at 0x%x" % bp, out)
    gs.check([p for p, _, _ in stops[:3]] == [bp] * 3, "continue reaches the next hit", out)
    gs.check([t for _, _, t in stops[:3]] == [0, 1, 2], "one tick between hits", out)
    for pc, cpsr, _ in stops[:6]:
        gs.check(cpsr & 0x20 and cpsr & 0x1F == 0x12, "IRQ mode, Thumb: cpsr 0x%x" % cpsr, out)
    gs.check(stops[3][0] == bp + 2 and stops[4][0] == bp + 4, "stepi a halfword at a time", out)
    gs.check(re.search(r"=> 0x%x <timer0_handler\+\d+>:\t\w+\s+r\d" % bp, out) is not None and
             re.search(r"^   0x%x <timer0_handler\+\d+>:" % (bp + 2), out, re.M) is not None,
             "Thumb disassembly: instructions two bytes apart", out)
    bx, after = stops[5], stops[6]
    gs.check(bx[0] == handler + 0x10 and bx[1] & 0x20, "at the handler's bx lr in Thumb", out)
    gs.check(after[0] == s["timer0_entry"] + 0x14 and not after[1] & 0x20,
             "one step: back in ARM after the BX (pc 0x%x, cpsr 0x%x)" % after[:2], out)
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


REGS = ('printf "REGS %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x\\n", '
        '$r0, $r1, $r2, $r3, $r4, $r5, $r6, $r7, $r8, $r9, $r10, $r11, $r12, $sp, $lr, $pc, '
        '$cpsr')


def regs_of(out):
    return [tuple(int(v, 16) for v in m.group(1).split())
            for m in re.finditer(r"^REGS ((?:[0-9a-f]+ ?){17})$", out, re.M)]


def test_reverse(args):
    s = symbols(args)
    word = "*(int *)0x%x" % s["word"]
    # Forwards from calls: bl, add, bx lr, bl, stmfd, mov, ldmfd {r4, pc}.
    cmds = ["break calls", "continue", "delete", REGS]
    cmds += ["stepi", REGS] * 7
    cmds += ["reverse-stepi", REGS] * 7                        # 8..14
    # The store to INTMSK lets timer 0 in: the vector, the handler's first.
    snap = os.path.join(tempfile.mkdtemp(prefix="vboard-reverse-"), "unmask.snap")
    cmds += ["break unmask", "continue", "delete", REGS,        # 15
             "monitor snapshot save " + snap]
    cmds += ["stepi", REGS] * 2                                 # 16, 17
    cmds += ["reverse-stepi", REGS] * 2                         # 18, 19
    # Back to the stores of the word, the last one first; then a breakpoint.
    cmds += ["watch " + word, "reverse-continue", REGS, "reverse-continue", REGS,  # 20, 21
             "delete", "break leaf", "reverse-continue", REGS, "delete"]          # 22
    # Forwards into framed (past its first instruction, where no label is),
    # and back out to its call.
    cmds += ["break *0x%x" % (s["framed"] + 4), "continue", "delete", "reverse-finish",
             REGS]                                              # 23
    # Forwards again to the store to INTMSK: as the first time.
    cmds += ["break unmask", "continue", "delete", REGS, "print " + word]        # 24
    cmds += ["rwatch " + word, "reverse-continue", REGS, "delete"]  # 25: the last load
    cmds += ["reverse-continue", REGS]                          # 26: the start
    # The snapshot taken at the store to INTMSK, loaded again; a missing one.
    cmds += ["monitor snapshot load " + snap, "maintenance flush register-cache", REGS,  # 27
             "monitor snapshot load " + snap + ".missing", REGS]                       # 28
    out, err = session(args, cmds)
    r = regs_of(out)
    gs.check(len(r) == 29, "29 register dumps, got %d" % len(r), out + err)
    pc = lambda i: r[i][15]
    fwd = r[0:8]
    gs.check([pc(i) for i in range(8)] ==
             [s["calls"], s["leaf"], s["leaf_return"], s["after_leaf"], s["framed"],
              s["framed"] + 4, s["framed_return"], s["after_framed"]],
             "forward steps: %s" % [hex(pc(i)) for i in range(8)], out)
    for k in range(7):
        gs.check(r[8 + k] == fwd[6 - k], "reverse-stepi %d gives the registers of step %d: %s, "
                 "expected %s" % (k, 6 - k, [hex(v) for v in r[8 + k]],
                                  [hex(v) for v in fwd[6 - k]]), out)
    gs.check(pc(15) == s["unmask"] and pc(16) == 0x18, "the store lets the IRQ in", out)
    gs.check(r[18] == r[16] and r[19] == r[15], "back across the IRQ entry: %s %s" %
             ([hex(v) for v in r[18]], [hex(v) for v in r[19]]), out)
    gs.check(r[16][16] & 0x1f == 0x12 and r[15][16] & 0x1f != 0x12, "IRQ mode only after", out)
    e = gs.Expect(out)
    e(r"^Hardware watchpoint \d+: \*\(int \*\)0x[0-9a-f]+\n\nOld value = 3\nNew value = 2\n",
      "back over the third store")
    e(r"^Hardware watchpoint \d+: \*\(int \*\)0x[0-9a-f]+\n\nOld value = 2\nNew value = 1\n",
      "back over the second store")
    gs.check(pc(20) == s["store3"] and pc(21) == s["store2"],
             "stopped at the stores: 0x%x 0x%x" % (pc(20), pc(21)), out)
    gs.check(pc(22) == s["leaf"], "back to the breakpoint at leaf: 0x%x" % pc(22), out)
    gs.check(pc(23) == s["after_leaf"] and r[23][14] == r[3][14],
             "reverse-finish: at the call of framed: 0x%x" % pc(23), out)
    gs.check(r[24] == r[15], "forward again to the same state", out)
    gs.check(re.search(r"^\$\d+ = 3$", out, re.M), "the word as the run left it", out)
    gs.check(pc(25) == s["load3"] and re.search(
        r"^Hardware read watchpoint \d+: \*\(int \*\)0x[0-9a-f]+\n\nValue = 3\n", out, re.M),
        "back to the last load of the word: 0x%x" % pc(25), out)
    gs.check("No more reverse-execution history." in out and pc(26) == 0,
             "the start of the history: the reset vector", out)
    gs.check(r[27] == r[15] and r[28] == r[15], "the snapshot loaded: the store to INTMSK", out)
    gs.check("cannot read the snapshot" in out and "the board is left as it was" in out,
             "a missing snapshot refused", out)
    print(out)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("test", choices=["stepi", "thumb", "watch", "reverse"])
    ap.add_argument("--vboard", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--assets", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    a = ap.parse_args()
    try:
        {"stepi": test_stepi, "thumb": test_thumb, "watch": test_watch,
         "reverse": test_reverse}[a.test](a)
    except gs.Failure as f:
        print("FAIL: %s" % f)
        sys.exit(1)
