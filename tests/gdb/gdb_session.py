#!/usr/bin/env python3
"""vboard --gdb under the real gdb-multiarch, and the protocol's edges.

  session    a batch session: the date dialogue typed, a key press caught in
             timer0_down_isr, registers, memory, watchpoints, single steps,
             the monitor commands; every stop checked in gdb's own words
  interrupt  gdb/MI: a running board stopped by gdb's interrupt (Ctrl-C)
  protocol   a raw socket: malformed packets get error replies, the board
             still answers after them, a dropped connection ends vboard
  busy_port  a port already taken is refused with a clear message
  lifecycle  the end of the run (--seconds), detach, SIGINT to vboard
  watch_cap  4,097 watchpoints from gdb: the last is refused (gdb says so, the
             board says why), the others stay and the run goes on
  reattach   detach and quit leave the board running and the next gdb
             attaches; a second gdb while one is attached is refused
  nonstop    gdb/MI in non-stop mode: `continue &`, then `monitor key 5`
             while the board runs, the key reaching its handler; interrupt
             and kill of a running board
  board      --gdb beside the browser board: the page is served and takes
             input while gdb holds the board, gdb is answered while the page
             has paused the board, gdb's kill ends the run
  script     --script with --gdb: the scenario held until gdb attaches and
             continues; a failing expectation stops the board at that
             instant with the reason in gdb's console; a passing one ends
             as an exit

Everything waits on what the programs print, never on the wall clock; the
only timeout is the guard against a hang.
"""

import argparse
import glob
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

GUARD = 90  # seconds: a hang fails instead of blocking the test run


class Failure(Exception):
    pass


# The programs a test started: whatever still runs when it ends is killed,
# so that a failed test leaves no board or gdb behind.
CHILDREN = []


def end_children():
    for p in CHILDREN:
        if p.poll() is None:
            p.kill()
            p.wait()


def check(cond, what, context=""):
    if not cond:
        raise Failure(what + ("\n--- context ---\n" + context if context else ""))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Lines:
    """Lines from a pipe as they come. Reads the descriptor itself: select()
    cannot see lines already sitting in a file object's buffer."""

    def __init__(self, pipe):
        self.fd, self.buf = pipe.fileno(), b""

    def readline(self, what, context):
        while b"\n" not in self.buf:
            r, _, _ = select.select([self.fd], [], [], GUARD)
            check(r, "nothing more from %s" % what, context())
            data = os.read(self.fd, 65536)
            check(data, "%s ended" % what, context())
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8", "replace") + "\n"


class Vboard:
    """vboard --gdb PORT, started and waited for until it listens."""

    def __init__(self, args, port, extra=(), mode=("--headless",)):
        self.start(port, [args.vboard, "--firmware", args.firmware, "--assets", args.assets,
                          "--rtc", "23-12-24-12:00:00", *mode, "--fast", "--gdb",
                          str(port),
                          *extra])

    def start(self, port, cmd):
        """Runs `cmd` (a vboard with --gdb PORT) until it says it listens."""
        self.port = port
        self.out = tempfile.TemporaryFile(mode="w+")
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out,
                                  stderr=subprocess.PIPE, text=True)
        CHILDREN.append(self.p)
        self.err = ""
        lines = Lines(self.p.stderr)
        while "for gdb on" not in self.err:
            self.err += lines.readline("vboard's stderr", lambda: self.err)
        self.rest = lines.buf.decode("utf-8", "replace")

    def finish(self):
        try:
            rc = self.p.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.p.kill()
            raise Failure("vboard did not exit\n" + self.err)
        self.err += self.rest + self.p.stderr.read()
        self.out.seek(0)
        return rc, self.err, self.out.read()


def gdb_batch(args, port, commands):
    cmd = [args.gdb, "-batch", "-nx", args.firmware, "-ex", "set pagination off",
           "-ex", "target remote :%d" % port]
    for c in commands:
        cmd += ["-ex", c]
    # One pipe for both: monitor output comes on gdb's stderr, in order with the rest.
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=GUARD)
    return r.returncode, r.stdout


class Expect:
    """Walks through gdb's output in order: each pattern after the last."""

    def __init__(self, text):
        self.text, self.pos = text, 0

    def __call__(self, pattern, what):
        m = re.compile(pattern, re.M).search(self.text, self.pos)
        check(m, "%s: /%s/ not found after offset %d" % (what, pattern, self.pos), self.text)
        self.pos = m.end()
        return m


def kill_from_mi(mi, vb):
    """gdb's kill ends the board, whose console had the firmware's start-up;
    gdb exits. Returns vboard's stderr."""
    mi.send('-interpreter-exec console "kill"')
    mi.until("^done")
    mi.send("-gdb-exit")
    mi.p.wait(GUARD)
    vrc, verr, console = vb.finish()
    check(vrc == 0 and "killed by gdb" in verr, "vboard ends when gdb kills it (%d)" % vrc, verr)
    check("Introduzca hora" in console, "UART0 on standard output", console)
    return verr


# --- session ---------------------------------------------------------------

def test_session(args):
    port = free_port()
    trace = os.path.join(tempfile.mkdtemp(), "session.vcd")
    vb = Vboard(args, port, ["--trace", trace])
    rc, out = gdb_batch(args, port, [
        "monitor help",
        "monitor frobnicate",
        "break timer0_down_isr",
        "break eventGenerator_init",
        r"monitor type 31\n12\n23\n9\n5\n0\n",
        "continue",                      # the date is in: the keypad side comes up
        "finish",                        # out of eventGenerator_init: EINT1 is armed
        "monitor key 5",
        "continue",                      # 30 ms later the debounce timer fires
        "next",                          # over aux = keypad_scan()
        "print aux",
        "print/x $pc",
        "stepi",
        "print/x $pc",
        "stepi",
        "print/x $pc",
        # registers: written, read back from the board
        "set $saved = $r12",
        "set $r12 = 0x12345678",
        "maintenance flush register-cache",
        "print/x $r12",
        "set $r12 = $saved",
        "info registers cpsr",
        # memory: RAM through the board, a device register through the bus
        "set var contadorClientes = 7",
        "print contadorClientes",
        "x/4xb &contadorClientes",
        "set var contadorClientes = 0",
        "x/wx 0x01e0000c",
        # watchpoints
        "watch efifo.size",
        "continue",                      # the handler queues the event
        "continue",                      # the main loop takes it out
        "delete",
        "break isr_lcd_fechas",
        "continue",                      # the clock tick: the key cycle is ready again
        "monitor time",
        "continue",                      # and the next, a second later: no hit is lost
        "monitor time",
        "delete",
        "monitor key E",
        "watch clientesEsperando",
        "continue",
        "delete",
        "watch contadorClientes",
        "monitor button right",
        "continue",
        "backtrace",                     # the stop is right after the store
        "delete",
        "rwatch contadorClientes",
        "monitor button right hold 50",
        "continue",
        "delete",
        "monitor key 16",
        "monitor time",
        "monitor reset",
        "maintenance flush register-cache",
        "print/x $pc",
        "kill",
    ])
    vrc, verr, console = vb.finish()
    e = Expect(out)
    e(r"^0x00000000 in \?\? \(\)", "connected at the reset vector")
    e(r"key N \[hold MS\]", "monitor help")
    e(r"unknown monitor command 'frobnicate'; 'monitor help' lists them", "unknown command")
    e(r"^Breakpoint 1 at 0x[0-9a-f]+: file .*eventGenerator\.cpp", "break timer0_down_isr")
    e(r"^15 characters sent to UART0", "monitor type")
    e(r"^Breakpoint 2, eventGenerator_init \(\)", "stop at eventGenerator_init")
    e(r"in main \(\) at .*proyecto\.cpp", "back in main")
    e(r"^key 5 pressed at [0-9.]+ s for 100 ms", "monitor key")
    e(r"^Breakpoint 1, timer0_down_isr \(\) at .*eventGenerator\.cpp:\d+\n\d+\s+aux = keypad_scan\(\);",
      "the key press reaches timer0_down_isr")
    e(r"^\$1 = 5 '\\005'", "aux holds key 5 after keypad_scan")
    pcs = [int(e(r"^\$%d = (0x[0-9a-f]+)" % n, "pc %d" % n).group(1), 16) for n in (2, 3, 4)]
    check(pcs[1] == pcs[0] + 4 and pcs[2] == pcs[1] + 4,
          "stepi moves one instruction at a time: %s" % [hex(p) for p in pcs], out)
    e(r"^\$5 = 0x12345678", "register written and read back")
    m = e(r"^cpsr +(0x[0-9a-f]+)", "cpsr")
    check(int(m.group(1), 16) & 0x1F == 0x12, "the handler runs in IRQ mode", out)
    e(r"^\$6 = 7", "variable written")
    e(r":\s+0x07\s+0x00\s+0x00\s+0x00", "memory read back")
    m = e(r"^0x1e0000c:\s+(0x[0-9a-f]+)", "INTMSK through the bus")
    intmsk = int(m.group(1), 16)
    check(intmsk & (1 << 24) and not intmsk & (1 << 26),
          "INTMSK: keypad masked during the debounce, global unmasked (0x%x)" % intmsk, out)
    e(r"^Hardware watchpoint 3: efifo\.size", "watch set")
    e(r"^Hardware watchpoint 3: efifo\.size\n\nOld value = 0\nNew value = 1\n", "enqueue")
    e(r"^efifo_enqueue \(.*\) at .*eventGenerator\.cpp", "right after the store")
    e(r"^Hardware watchpoint 3: efifo\.size\n\nOld value = 1\nNew value = 0\n", "dequeue")
    ticks = []
    for n in range(2):
        e(r"^Breakpoint 4, isr_lcd_fechas \(\)", "clock tick %d" % n)
        ticks.append(e(r"^emulated time ([0-9]+)\.([0-9]{9}) s", "time of tick %d" % n))
    t0, t1 = (int(m.group(1)) * 10**9 + int(m.group(2)) for m in ticks)
    # The IRQ is taken at the first instruction boundary after the tick: the
    # second tick finds the main loop's polling pass 4 MCLK (63 ns) further on.
    check(t1 - t0 == 10**9 + 63, "the tick breakpoint is hit every second: %d ns apart" % (t1 - t0),
          out)
    e(r"^key 14 pressed", "key E")
    e(r"^Hardware watchpoint 5: clientesEsperando\n\nOld value = 0 '\\000'\nNew value = 1 '\\001'",
      "key E: customers waiting")
    e(r"^right button pressed at [0-9.]+ s for 100 ms", "monitor button")
    e(r"^Hardware watchpoint 6: contadorClientes\n\nOld value = 0\nNew value = 1\n",
      "the right button counts a customer")
    e(r"^#0 +(0x[0-9a-f]+ in )?isr_pb \(\) at .*proyecto\.cpp", "in the push-button handler")
    e(r"^Hardware read watchpoint 7: contadorClientes\n\nValue = 1\n", "read watchpoint")
    e(r"^usage: monitor key N", "bad key")
    e(r"^emulated time [0-9]+\.[0-9]{9} s, [0-9]+ instructions", "monitor time")
    e(r"^board reset, memory kept: the core is at the reset vector", "monitor reset")
    e(r"^\$7 = 0x0$", "pc at the reset vector")
    e(r"\[Inferior 1 \(Remote target\) killed\]", "kill")
    check("Remote connection closed" not in out and "Ignoring packet error" not in out,
          "no protocol trouble", out)
    check(rc == 0, "gdb exit status %d" % rc, out)
    check(vrc == 0 and "killed by gdb" in verr, "vboard ends when gdb kills it (%d)" % vrc, verr)
    check("Esa caja no esta abierta" in console, "the firmware logged key 5's event", console)
    with open(trace) as f:
        vcd = f.read()
    check("$enddefinitions $end" in vcd, "the trace is complete", vcd[:2000])
    print(out)


# --- interrupt -------------------------------------------------------------

class Mi:
    def __init__(self, args, port):
        self.p = subprocess.Popen([args.gdb, "-nx", "--interpreter=mi3", args.firmware],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, bufsize=1)
        CHILDREN.append(self.p)
        self.lines = Lines(self.p.stdout)
        self.log = ""

    def send(self, cmd):
        self.log += "<- " + cmd + "\n"
        self.p.stdin.write(cmd + "\n")
        self.p.stdin.flush()

    def until(self, prefix):
        """Lines up to the record starting with `prefix`; the console text on the way."""
        text = ""
        while True:
            line = self.lines.readline("gdb/MI, waiting for '%s'," % prefix, lambda: self.log)
            self.log += line
            if line[:1] in "~@":
                text += bytes(line[2:-2], "utf-8").decode("unicode_escape")
            check(not line.startswith("^error"), "gdb/MI error", self.log)
            if line.startswith(prefix):
                return line, text


def test_interrupt(args):
    port = free_port()
    vb = Vboard(args, port)
    mi = Mi(args, port)
    mi.send("-gdb-set mi-async on")
    mi.until("^done")
    mi.send("-target-select remote :%d" % port)
    mi.until("^connected")
    stops = []
    for _ in range(2):  # and it runs on after the first interrupt
        mi.send("-exec-continue")
        mi.until("*running")
        mi.send("-exec-interrupt")
        line, text = mi.until("*stopped")
        check('reason="signal-received",signal-name="SIGINT"' in line, "stopped by SIGINT", mi.log)
        check("Program received signal SIGINT, Interrupt." in text, "gdb says so", mi.log)
        mi.send('-interpreter-exec console "monitor time"')
        _, text = mi.until("^done")
        m = re.search(r"emulated time ([0-9.]+) s", text)
        check(m, "monitor time", mi.log)
        stops.append(float(m.group(1)))
    check(stops[1] > stops[0] > 0, "the board ran between the interrupts: %s" % stops, mi.log)
    mi.send('-interpreter-exec console "kill"')
    mi.until("^done")
    mi.send("-gdb-exit")
    mi.p.wait(GUARD)
    vrc, verr, _ = vb.finish()
    check(vrc == 0, "vboard exit status %d" % vrc, verr)
    print(mi.log)


# --- protocol --------------------------------------------------------------

def frame(payload):
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    return b"$" + payload + b"#%02x" % (sum(payload) & 0xFF)


class Raw:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
        self.buf = b""

    def _more(self):
        data = self.s.recv(65536)
        check(data, "vboard closed the connection")
        self.buf += data

    def byte(self):
        while not self.buf:
            self._more()
        c, self.buf = self.buf[:1], self.buf[1:]
        return c

    def packet(self):
        """The next reply packet's payload (escapes undone); checks its checksum."""
        while True:
            while b"#" not in self.buf or len(self.buf) < self.buf.index(b"#") + 3:
                self._more()
            start = self.buf.index(b"$")
            end = self.buf.index(b"#", start)
            body, cs = self.buf[start + 1:end], self.buf[end + 1:end + 3]
            self.buf = self.buf[end + 3:]
            check(int(cs, 16) == sum(body) & 0xFF, "reply checksum", repr(body))
            out, i = b"", 0
            while i < len(body):
                if body[i:i + 1] == b"}":
                    out += bytes([body[i + 1] ^ 0x20])
                    i += 2
                else:
                    out += body[i:i + 1]
                    i += 1
            return out.decode("latin-1")

    def ask(self, raw, ack=True):
        self.s.sendall(raw)
        if ack:
            c = self.byte()
            check(c == b"+", "ack for %r, got %r" % (raw[:40], c))
        return self.packet()


# Malformed or unsupported packets and the reply each must get.
MALFORMED = [
    ("mzz,4", "E01"),
    ("m0c100000", "E01"),
    ("m0c100000,zz", "E01"),
    ("m123456789,4", "E01"),
    ("m00400000,4", "E14"),           # nothing answers there
    ("p99", "E01"),
    ("p10", "E01"),                   # 16..24: not in the target description
    ("pzz", "E01"),
    ("P0f=12", "E01"),
    ("Pzz=00000000", "E01"),
    ("G1234", "E01"),
    ("Z0", "E01"),
    ("Z0,zz,4", "E01"),
    ("Z2,0c100000,0", "E01"),
    ("Z9,0c100000,4", ""),
    ("M0c700000,2:zz11", "E01"),
    ("M0c700000,4:0011", "E01"),      # fewer bytes than announced
    ("M0c700000", "E01"),
    ("X0c700000,4:ab", "E01"),
    ("qRcmd,zz", "E01"),
    ("qRcmd,123", "E01"),
    ("vCont;x", "E01"),
    ("vCont;", "E01"),
    ("cnothex", "E01"),
    ("qXfer:features:read:target.xml:zz", "E01"),
    ("qXfer:features:read:other.xml:0,10", "E00"),
    ("bogus", ""),
    ("", ""),
]


def test_protocol(args):
    port = free_port()
    vb = Vboard(args, port)
    c = Raw(port)
    c.s.sendall(b"+")
    sup = c.ask(frame("qSupported:multiprocess+;swbreak+;hwbreak+"))
    check("PacketSize=4000" in sup and "qXfer:features:read+" in sup, "qSupported", sup)
    xml = c.ask(frame("qXfer:features:read:target.xml:0,3ff"))
    check(xml.startswith("l") and 'name="org.gnu.gdb.arm.core"' in xml and
          'name="cpsr" bitsize="32" regnum="25"' in xml, "target description", xml)
    part = c.ask(frame("qXfer:features:read:target.xml:0,10"))
    check(part == "m" + xml[1:17], "target description in pieces", part)

    # A bad checksum is refused with '-'; the stub waits for the packet again.
    c.s.sendall(b"$?#00")
    check(c.byte() == b"-", "nack for a bad checksum")
    # A packet cut short by the next one, and one that never ends.
    c.s.sendall(b"$m0c10")
    c.s.sendall(frame("?"))
    check(c.byte() == b"-", "nack for the packet cut short")
    check(c.byte() == b"+", "ack for the packet after it")
    check(c.packet().startswith("T05"), "the later packet is answered")
    c.s.sendall(b"$" + b"a" * 20000)
    check(c.byte() == b"-", "nack for an endless packet")
    for payload, want in MALFORMED:
        got = c.ask(frame(payload))
        check(got == want, "%r: replied %r, want %r" % (payload, got, want))

    stop = c.ask(frame("?"))
    check(re.match(r"T05.*0f:00000000;.*thread:1;", stop), "still answering, at reset", stop)
    regs = c.ask(frame("g"))
    check(re.fullmatch(r"[0-9a-f]{136}", regs), "g: r0..pc and cpsr", regs)
    check(regs[-8:] == "d3000000", "cpsr at reset: SVC, IRQ and FIQ masked", regs)
    # Memory in RAM, written and read back; binary data with every escaped byte.
    check(c.ask(frame("M0c700000,4:deadbeef")) == "OK", "M")
    check(c.ask(frame("m0c700000,4")) == "deadbeef", "m after M")
    data = bytes([0x7D ^ 0x20, 0x23 ^ 0x20, 0x24 ^ 0x20, 0x2A ^ 0x20, 0x41])
    check(c.ask(frame(b"X0c700010,5:}" + data[0:1] + b"}" + data[1:2] + b"}" + data[2:3] +
                      b"}" + data[3:4] + data[4:5])) == "OK", "X with escapes")
    check(c.ask(frame("m0c700010,5")) == "7d23242a41", "X wrote the unescaped bytes")
    # ROM: the monitor's reset vector, a branch.
    rom = c.ask(frame("m0,4"))
    check(re.fullmatch(r"[0-9a-f]{6}ea", rom), "ROM read: a branch at 0", rom)
    # A device register through the bus: INTMSK written and read back.
    intmsk = c.ask(frame("m1e0000c,4"))
    check(c.ask(frame("M1e0000c,4:00000003")) == "OK", "M to a device register")
    check(c.ask(frame("m1e0000c,4")) == "00000003", "INTMSK as written", intmsk)
    check(c.ask(frame("M1e0000c,4:" + intmsk)) == "OK", "INTMSK restored")
    # A read that runs off the end of RAM returns what there is.
    check(c.ask(frame("m0c7ffffe,4")) == c.ask(frame("m0c7ffffe,2")), "partial read at the end")
    # All registers written with G read back with g.
    changed = regs[:8] + "efbeadde" + regs[16:]
    check(c.ask(frame("G" + changed)) == "OK", "G")
    check(c.ask(frame("g")) == changed, "g after G")
    # A register written with P reads back with p; cpsr is register 0x19.
    check(c.ask(frame("P0=78563412")) == "OK", "P")
    check(c.ask(frame("p0")) == "78563412", "p after P")
    check(c.ask(frame("p19")) == "d3000000", "cpsr by p")
    # A nack repeats the last reply.
    c.s.sendall(b"-")
    check(c.packet() == "d3000000", "the last reply again after '-'")
    # No more acknowledgements once asked.
    check(c.ask(frame("QStartNoAckMode")) == "OK", "QStartNoAckMode")
    check(c.ask(frame("p0"), ack=False) == "78563412", "no ack any more")
    # gdb's interrupt ends a reverse continue where its search got to: here
    # at once (it came with the request), so the board stays where it was;
    # uninterrupted, the same search goes back to the start of the history.
    c.s.sendall(frame("c"))
    c.s.sendall(b"\x03")
    check(c.packet().startswith("T02"), "interrupted")
    pc = c.ask(frame("pf"), ack=False)
    check(pc != "00000000", "the board ran", pc)
    got = c.ask(frame("bc") + b"\x03", ack=False)
    check(got.startswith("T02") and c.ask(frame("pf"), ack=False) == pc,
          "an interrupted reverse continue stays", got)
    got = c.ask(frame("bc"), ack=False)
    check("replaylog:begin" in got and c.ask(frame("pf"), ack=False) == "00000000",
          "a reverse continue to the start", got)
    # Dropped while running: vboard says so and ends.
    c.s.sendall(frame("c"))
    c.s.close()
    vrc, verr, _ = vb.finish()
    check(vrc == 1, "vboard exit status %d after a dropped connection" % vrc, verr)
    check("gdb closed the connection without detaching or killing" in verr, "message", verr)
    print(verr)


def test_busy_port(args):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    port = s.getsockname()[1]
    cmd = [args.vboard, "--firmware", args.firmware, "--assets", args.assets, "--headless",
           "--gdb", str(port)]
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=GUARD)
    s.close()
    check(r.returncode == 1, "exit status %d" % r.returncode, r.stderr)
    check("vboard: port %d is in use" % port in r.stderr and "--gdb PORT" in r.stderr,
          "message", r.stderr)
    # And a connection dropped while the board is stopped.
    port = free_port()
    vb = Vboard(args, port)
    c = Raw(port)
    check(c.ask(frame("?")).startswith("T05"), "answering")
    c.s.close()
    vrc, verr, _ = vb.finish()
    check(vrc == 1 and "gdb closed the connection" in verr, "dropped while stopped", verr)
    print(r.stderr + verr)


def test_lifecycle(args):
    # The end of the emulated run (--seconds) while gdb lets the board run.
    port = free_port()
    vb = Vboard(args, port, ["--seconds", "0.3"])
    c = Raw(port)
    check(c.ask(frame("c")) == "W00", "gdb is told the run is over")
    vrc, verr, _ = vb.finish()
    check(vrc == 0 and "the run reached --seconds 0.3" in verr, "end of the run (%d)" % vrc, verr)

    # Detached, the board runs on by itself, without the breakpoints gdb set.
    port = free_port()
    vb = Vboard(args, port, ["--seconds", "0.7"])  # the date dialogue starts at 0.55 s
    c = Raw(port)
    check(c.ask(frame("Z0,0c100000,4")) == "OK", "breakpoint at main")
    check(c.ask(frame("D")) == "OK", "detach")
    vrc, verr, console = vb.finish()
    check(vrc == 0 and "gdb detached; the board runs on" in verr, "detached (%d)" % vrc, verr)
    check("Introduzca fecha" in console, "the firmware ran past main", console)

    # SIGINT to vboard while the board runs under gdb: a normal end, the
    # trace completed and in place.
    port = free_port()
    trace = os.path.join(tempfile.mkdtemp(), "sigint.vcd")
    vb = Vboard(args, port, ["--trace", trace])
    c = Raw(port)
    c.s.sendall(frame("c"))
    check(c.byte() == b"+", "continue acknowledged")
    vb.p.send_signal(signal.SIGINT)
    vrc, verr, _ = vb.finish()
    check(vrc == 0 and "interrupted; the board stops" in verr, "SIGINT (%d)" % vrc, verr)
    check(os.path.exists(trace) and not glob.glob(glob.escape(trace) + ".tmp*"), "trace in place", verr)
    with open(trace) as f:
        vcd = f.read()
    check("$enddefinitions $end" in vcd and re.search(r"\n#\d+\n$", vcd),
          "the trace ends with the instant the run ended", vcd[-500:])
    print(verr)


# --- watch_cap -------------------------------------------------------------

def test_watch_cap(args):
    # One watchpoint past the cap: gdb cannot insert it and says so, the
    # board says why; with it deleted the others go in and the run goes on.
    # (Made before gdb connects: gdb then does not read each one's value.)
    port = free_port()
    vb = Vboard(args, port, ["--seconds", "0.2"])
    cmd = [args.gdb, "-batch", "-nx", args.firmware, "-ex", "set pagination off",
           "-ex", "python [gdb.execute('watch *(char *)%d' % (0x0c600000 + i), to_string=True)"
                  " for i in range(4097)]",
           "-ex", "target remote :%d" % port]
    for c in ["continue", "delete 4097", "python print('watchpoints:', len(gdb.breakpoints()))",
              "continue"]:
        cmd += ["-ex", c]
    out = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=GUARD).stdout
    e = Expect(out)
    e(r"^Could not insert hardware watchpoint 4097\.\n", "the one past the cap is refused")
    e(r"^Command aborted\.", "the board is not resumed")
    e(r"^watchpoints: 4096$", "the rest stay")
    e(r"^\[Inferior 1 \(Remote target\) exited normally\]", "the run goes on to its end")
    vrc, verr, _ = vb.finish()
    check(vrc == 0, "vboard exit status %d" % vrc, verr)
    check(verr.count("gdb asked for more than 4096 watchpoints; those are refused") == 1,
          "the cap is reported once", verr)


# --- reattach --------------------------------------------------------------

TIME = r"^emulated time ([0-9]+)\.([0-9]{9}) s"


def ns(m):
    return int(m.group(1)) * 10**9 + int(m.group(2))


def test_reattach(args):
    port = free_port()
    vb = Vboard(args, port)
    second = "%s -batch -nx %s -ex 'target remote :%d' -ex 'info registers pc'; echo second gdb: $?" % (
        args.gdb, args.firmware, port)
    # The first session: stopped at a breakpoint, a second gdb tries to attach.
    rc1, out1 = gdb_batch(args, port, [
        "break eventGenerator_init",
        r"monitor type 31\n12\n23\n9\n5\n0\n",
        "continue",
        "shell " + second,
        "monitor time",
        "detach",
    ])
    e = Expect(out1)
    e(r"^Breakpoint 1, eventGenerator_init \(\)", "first session at its breakpoint")
    e(r"another debugger is attached to this board; detach it first", "second gdb told why")
    e(r"^Remote connection closed", "and closed")
    e(r"^second gdb: 1$", "the second gdb failed")
    t1 = ns(e(TIME, "time at the breakpoint"))
    e(r"^\[Inferior 1 \(Remote target\) detached\]", "detach")
    check(rc1 == 0, "first gdb exit status %d" % rc1, out1)
    # The board ran on; the next gdb attaches, and leaves it running by quitting.
    rc2, out2 = gdb_batch(args, port, ["monitor time", "info breakpoints"])
    e = Expect(out2)
    t2 = ns(e(TIME, "second session's time"))
    e(r"^No breakpoints or watchpoints", "a new session starts clean")
    check(t2 > t1, "the board ran between the sessions: %d ns, then %d ns" % (t1, t2), out2)
    check(rc2 == 0 and "Remote connection closed" not in out2, "second session", out2)
    # A third attaches after gdb quit (a detach) and kills the run.
    rc3, out3 = gdb_batch(args, port, ["monitor time", "kill"])
    e = Expect(out3)
    t3 = ns(e(TIME, "third session's time"))
    e(r"\[Inferior 1 \(Remote target\) killed\]", "kill")
    check(t3 > t2 and rc3 == 0, "third session (%d ns after %d ns)" % (t3, t2), out3)
    vrc, verr, console = vb.finish()
    check(vrc == 0 and "killed by gdb" in verr, "vboard ends when gdb kills it (%d)" % vrc, verr)
    check(verr.count("vboard: gdb connected") == 3 and
          "refused a second debugger on port %d" % port in verr and
          verr.count("gdb detached; the board runs on") == 2, "vboard's account", verr)
    check("Introduzca hora" in console, "the firmware ran", console)
    print(out1 + out2 + out3 + verr)


# --- nonstop ---------------------------------------------------------------

def test_nonstop(args):
    port = free_port()
    vb = Vboard(args, port)
    mi = Mi(args, port)
    for setting in ("mi-async", "non-stop"):
        mi.send("-gdb-set %s on" % setting)
        mi.until("^done")
    mi.send("-target-select remote :%d" % port)
    mi.until("^connected")
    # The last answer from gdb.
    mi.send('-interpreter-exec console "monitor type 0\\n"')
    mi.until("^done")
    mi.send("-break-insert eventGenerator_init")
    mi.until("^done")
    mi.send(r'-interpreter-exec console "monitor type 31\\n12\\n23\\n9\\n5\\n0\\n"')
    mi.until("^done")
    mi.send("-exec-continue")
    line, _ = mi.until("*stopped")
    check('func="eventGenerator_init"' in line, "at eventGenerator_init", mi.log)
    mi.send('-interpreter-exec console "finish"')
    mi.until("*stopped")
    mi.send("-break-insert timer0_down_isr")
    mi.until("^done")
    # As typed at gdb's prompt: the board runs in the background and takes
    # the key press from the monitor command.
    mi.send('-interpreter-exec console "continue &"')
    mi.until("*running")
    mi.send('-interpreter-exec console "monitor key 5"')
    _, text = mi.until("^done")
    check(re.search(r"key 5 pressed at [0-9.]+ s", text), "monitor key while running", mi.log)
    line, _ = mi.until("*stopped")
    check('reason="breakpoint-hit"' in line and 'func="timer0_down_isr"' in line,
          "the key press reaches timer0_down_isr", mi.log)
    # Stopped by gdb while running, and killed while running.
    mi.send("-exec-continue")
    mi.until("*running")
    mi.send("-exec-interrupt")
    line, _ = mi.until("*stopped")
    check('thread-id="1"' in line, "interrupted", mi.log)
    mi.send('-interpreter-exec console "monitor time"')
    _, text = mi.until("^done")
    check(re.search(r"emulated time [0-9.]+ s", text), "monitor time when stopped", mi.log)
    mi.send("-exec-continue")
    mi.until("*running")
    kill_from_mi(mi, vb)
    print(mi.log)


# --- board -----------------------------------------------------------------

def http(port, path, body=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body,
                                 headers={"X-Vboard": "1"} if body is not None else {})
    with urllib.request.urlopen(req, timeout=GUARD) as r:
        return r.status, r.read()


def page_history(port, want):
    """What a new page's WebSocket carries, until `want` or a few seconds."""
    s = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n" % port).encode())
    data, end = b"", time.monotonic() + 5
    while want not in data and time.monotonic() < end:
        data += s.recv(65536)
    s.close()
    return data


def test_board(args):
    port = free_port()
    vb = Vboard(args, port, ["--port", "0"], mode=())
    m = re.search(r"the board is at http://127\.0\.0\.1:(\d+)/", vb.err)
    check(m, "the browser board's address", vb.err)
    web = int(m.group(1))
    # Served while the board waits for gdb; the date typed on the page.
    status, page = http(web, "/")
    check(status == 200 and b"<html" in page.lower(), "the page", page[:200])
    mi = Mi(args, port)
    mi.send("-target-select remote :%d" % port)
    mi.until("^connected")
    # The day from gdb, the rest of the date on the page.
    mi.send('-interpreter-exec console "monitor type 31\\n"')
    mi.until("^done")
    status, _ = http(web, "/type", b"12\n23\n9\n5\n0\n")
    check(status == 204, "date typed on the page (%d)" % status)
    while json.loads(http(web, "/state")[1])["queued"]:
        pass
    mi.send("-break-insert eventGenerator_init")
    mi.until("^done")
    mi.send("-exec-continue")
    line, _ = mi.until("*stopped")
    check('func="eventGenerator_init"' in line, "the page's date reached the firmware", mi.log)
    # Held by gdb: the page still answers, and shows what the board wrote.
    status, state = http(web, "/state")
    st = json.loads(state)
    check(status == 200 and st["console_bytes"] > 0, "state while held", state)
    status, png = http(web, "/panel.png")
    check(status == 200 and png[:8] == b"\x89PNG\r\n\x1a\n", "panel while held")
    # gdb owns the run: the page's pause is refused, and /state says who
    # holds the board. Held, the board still answers gdb.
    try:
        status, _ = http(web, "/api/pause", b"")
    except urllib.error.HTTPError as e:
        status = e.code
    check(status == 409, "pause while gdb has the board stopped (%d)" % status)
    st = json.loads(http(web, "/state")[1])["status"]
    check(st["paused"] and st["debugger"] == "stopped", "state while stopped by gdb", st)
    mi.send('-interpreter-exec console "monitor time"')
    _, text = mi.until("^done")
    check(re.search(r"emulated time [0-9.]+ s", text), "gdb answered while paused", mi.log)
    # What the firmware read is in the page's console history, under its
    # prompt and marked as whose input it was.
    history = page_history(web, b'"from":"api","text":"12\\n"')
    check(b'"from":"gdb","text":"31\\n"' in history, "gdb's input in the history",
          history.decode("latin1"))
    check(b'"from":"api","text":"12\\n"' in history, "the API's input in the history",
          history.decode("latin1"))
    verr = kill_from_mi(mi, vb)
    print(mi.log + verr)


# --- script ----------------------------------------------------------------

def test_script(args):
    d = tempfile.mkdtemp()
    failing = os.path.join(d, "failing.vbs")
    with open(failing, "w") as f:
        f.write('expect console "Introduzca fecha" within 2s\n'
                'expect console "no such text" within 200ms\n')
    port = free_port()
    vb = Vboard(args, port, ["--script", failing], mode=())
    rc, out = gdb_batch(args, port, [
        "monitor time",                  # held: nothing has run yet
        "continue",                      # runs the scenario up to its failure
        "monitor time",
        "print/x $cpsr",
        "kill",
    ])
    vrc, verr, _ = vb.finish()
    e = Expect(out)
    e(r"^emulated time 0\.000000000 s, 0 instructions", "held until gdb lets it run")
    e(r"^vboard: .*failing\.vbs:2: failed at [0-9.]+ s of emulated time\n"
      r"  2 \| expect console \"no such text\" within 200ms\n"
      r"  expected: .*no such text", "the reason, in gdb")
    e(r"^Program received signal SIGTRAP", "the board stops at the failure")
    m = re.compile(TIME, re.M).search(out, e.pos)
    check(m, "monitor time after the stop", out)
    fail_at = re.search(r"failed at ([0-9.]+) s of emulated time", out)
    check(abs(ns(m) - float(fail_at.group(1)) * 1e9) < 1e6,
          "stopped at the instant it failed (%s, %d ns)" % (fail_at.group(1), ns(m)), out)
    check(vrc == 1 and "failing.vbs:2: failed" in verr, "vboard fails (%d)" % vrc, verr)

    passing = os.path.join(d, "passing.vbs")
    with open(passing, "w") as f:
        f.write('expect console "Introduzca fecha" within 2s\n')
    port = free_port()
    vb = Vboard(args, port, ["--script", passing], mode=())
    rc, out = gdb_batch(args, port, ["continue"])
    vrc, verr, _ = vb.finish()
    check(re.search(r"\[Inferior 1 \(.*\) exited normally\]", out), "a pass is an exit", out)
    check(vrc == 0, "vboard passes (%d)" % vrc, verr)
    print(out)


def on_alarm(*_):
    raise Failure("the test ran into its guard time")


def run_test(test, args, guard):
    """test(args) within `guard` seconds: 0, or 1 with the failure on stderr.
    Whatever it started is ended either way."""
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(guard)
    try:
        test(args)
    except Failure as f:
        print("FAIL:", f, file=sys.stderr)
        return 1
    finally:
        end_children()
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("test", choices=["session", "interrupt", "protocol", "busy_port", "lifecycle",
                                     "reattach", "nonstop", "board", "script", "watch_cap"])
    ap.add_argument("--vboard", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--assets", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    args = ap.parse_args()
    if run_test(globals()["test_" + args.test], args, GUARD * 2):
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
