"""A virtual S3CEV40 in a process of its own, driven over its control channel.

Each Board starts `vboard --control`, which loads the image and the assets
and waits, paused: the board runs only inside run_for(), run_until() and the
calls that say they run it, always in emulated time, so every run of a test
sees the same instants and the same output. Any number of boards can live in
one Python process; each has its own process and pipes, nothing on disk.
"""

import array
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
from decimal import Decimal, InvalidOperation

from .registers import SPECIAL_REGISTERS

PROTOCOL_VERSION = 1

PS_PER_SECOND = 10**12
_UNITS = {"us": 10**6, "ms": 10**9, "s": 10**12, "min": 60 * 10**12}

# After a tap the board runs this long past the release: the firmware's
# 100 ms release debounce and a margin, as a scenario's key line does.
RELEASE_TIME = "150ms"
DEFAULT_HOLD = "100ms"


class BoardError(Exception):
    """The board refused a request or could not start; the message is its own."""


class BoardTimeout(BoardError, TimeoutError):
    """A run_until() condition did not hold within its emulated timeout."""


class BoardHalted(BoardError):
    """The emulated core stopped (the diagnostics say why)."""


class BoardCrashed(BoardError):
    """The board's process ended under the client."""


class ProtocolError(BoardError):
    """The two ends do not understand each other."""


class VersionMismatch(ProtocolError):
    """The board speaks another version of the control protocol."""


class Unsupported(BoardError, NotImplementedError):
    """The board program lacks what the call needs."""


_KINDS = {
    "timeout": BoardTimeout,
    "halted": BoardHalted,
    "version": VersionMismatch,
    "protocol": ProtocolError,
    "unsupported": Unsupported,
}


def picoseconds(d):
    """Emulated time as integer picoseconds: a number of seconds (2, 0.15)
    or a text with its unit ("150ms", "20us", "2s", "1.5min")."""
    if isinstance(d, bool):
        raise TypeError("a duration is a number of seconds or a text such as '150ms'")
    if isinstance(d, int):
        v = Decimal(d) * PS_PER_SECOND
    elif isinstance(d, float):
        v = Decimal(repr(d)) * PS_PER_SECOND
    elif isinstance(d, str):
        s = d.strip()
        for unit in ("min", "us", "ms", "s"):
            if s.endswith(unit):
                num, scale = s[: -len(unit)], _UNITS[unit]
                break
        else:
            num, scale = s, PS_PER_SECOND
        try:
            v = Decimal(num) * scale
        except InvalidOperation:
            raise ValueError(
                f"bad duration {d!r}: a number and us, ms, s or min, as in '150ms'"
            ) from None
    else:
        raise TypeError("a duration is a number of seconds or a text such as '150ms'")
    if not v.is_finite() or v < 0:
        raise ValueError(f"bad duration {d!r}: it must be 0 or more")
    return int(v.to_integral_value())


def _to_wire(text):
    """Bytes (or text) as the protocol's one character per byte."""
    if isinstance(text, (bytes, bytearray)):
        return bytes(text).decode("latin-1")
    return text.encode("utf-8").decode("latin-1")


def find_binary(binary=None):
    """The board program: `binary`, $VBOARD, this repository's build/bin/vboard,
    or vboard on the PATH."""
    for given in (binary, os.environ.get("VBOARD")):
        if given:
            if os.path.isfile(given) and os.access(given, os.X_OK):
                return os.path.abspath(given)
            raise BoardError(f"no board program at {given}: build it with `make build` or give its path")
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(here, "..", "..", "build", "bin", "vboard")
    if os.path.isfile(built) and os.access(built, os.X_OK):
        return os.path.abspath(built)
    found = shutil.which("vboard")
    if found:
        return found
    raise BoardError(
        "no board program found: build it with `make build`, or give its path "
        "(Board(binary=...), $VBOARD or pytest --vboard-binary)"
    )


class ConsoleLine:
    """A console line and the emulated instant (seconds) its first byte
    arrived (None for lines a loaded snapshot file brought)."""

    __slots__ = ("time", "text")

    def __init__(self, time, text):
        self.time, self.text = time, text

    def __repr__(self):
        return f"ConsoleLine({self.time!r}, {self.text!r})"

    def __eq__(self, other):
        return isinstance(other, ConsoleLine) and (self.time, self.text) == (other.time, other.text)


class Diagnostic:
    """One thing the board reported (a bad access, a core that stopped...):
    the emulated instant in seconds (None when the message had none), the
    board's text and its kind."""

    __slots__ = ("time", "text")

    def __init__(self, time, text):
        self.time, self.text = time, text

    @property
    def kind(self):
        """What it is about, as the board's message starts: "bad access",
        "the core stopped", "undefined instruction"... (None if it does not say)."""
        head, sep, _ = self.text.partition(":")
        return head if sep and len(head) <= 40 else None

    def __repr__(self):
        return f"Diagnostic({self.time!r}, {self.text!r})"

    def __str__(self):
        return self.text if self.time is None else f"[{self.time * 1000:.3f} ms] {self.text}"


class Panel:
    """The LCD panel as shown: `levels` holds one grey level 0 (white) to 15
    (black) per pixel, row by row."""

    def __init__(self, width, height, levels, showing):
        self.width, self.height, self.levels, self.showing = width, height, levels, showing

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError(f"({x}, {y}) is outside the {self.width}x{self.height} panel")
        return self.levels[y * self.width + x]

    def region(self, x, y, w, h):
        """The levels of a rectangle, row by row."""
        if x < 0 or y < 0 or w < 1 or h < 1 or x + w > self.width or y + h > self.height:
            raise IndexError(f"{w}x{h} at ({x}, {y}) goes beyond the panel")
        return bytes(b for row in range(y, y + h) for b in self.levels[row * self.width + x : row * self.width + x + w])


class Sound:
    """What the codec played since audio_start(): interleaved left/right
    16-bit samples at `rate` frames per second."""

    def __init__(self, rate, channels, samples):
        self.rate, self.channels, self.samples = rate, channels, samples

    @property
    def frames(self):
        return len(self.samples) // self.channels

    @property
    def seconds(self):
        return self.frames / self.rate

    def channel(self, i):
        return self.samples[i :: self.channels]


def _key_code(key):
    if isinstance(key, int) and 0 <= key <= 15:
        return key
    if isinstance(key, str) and len(key) == 1 and key.upper() in "0123456789ABCDEF":
        return int(key, 16)
    raise ValueError(f"unknown key {key!r}: keys are 0 to 9 and A to F")


def _button(b):
    if b in ("left", "right"):
        return b
    raise ValueError(f"unknown button {b!r}: left or right")


class Board:
    """A board process. Arguments name what `vboard --help` describes:

    firmware, assets   the image and the asset map (the build's by default)
    boot               "monitor" (default), "entry" or "flash"
    rtc                the clock's start date "YY-MM-DD-hh:mm:ss" (default:
                       24 December 2023 12:00:00, as scenarios)
    flash_image, flash_file, entry, loads=[(path, address)], cpi, uart1
    binary             the board program (see find_binary)
    """

    def __init__(
        self,
        firmware=None,
        assets=None,
        boot=None,
        *,
        rtc=None,
        flash_image=None,
        flash_file=None,
        entry=None,
        loads=(),
        cpi=None,
        uart1=None,
        quiet=False,
        binary=None,
        args=(),
    ):
        self.binary = find_binary(binary)
        cmd = [self.binary, "--control"]
        for opt, v in (
            ("--firmware", firmware),
            ("--assets", assets),
            ("--boot", boot),
            ("--rtc", rtc),
            ("--flash-image", flash_image),
            ("--flash-file", flash_file),
            ("--entry", None if entry is None else hex(entry) if isinstance(entry, int) else entry),
            ("--cpi", cpi),
            ("--uart1", uart1),
        ):
            if v is not None:
                cmd += [opt, os.fspath(v) if not isinstance(v, (int, str)) else str(v)]
        for path, addr in loads:
            cmd += ["--load", f"{os.fspath(path)}@{addr:#x}" if isinstance(addr, int) else f"{path}@{addr}"]
        if quiet:
            cmd.append("--quiet")
        cmd += list(args)
        self.command = cmd
        self.diagnostics = []
        self._next_id = 0
        self._cursor = 0  # console expectations search from here
        self._symbols = {}
        # The process's stderr is kept for when it dies: an unlinked file,
        # so that nothing needs reading it meanwhile.
        self._stderr = tempfile.TemporaryFile()
        try:
            self._proc = subprocess.Popen(
                cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr
            )
        except OSError as e:
            self._stderr.close()
            raise BoardError(f"cannot start {self.binary}: {e.strerror}") from None
        self._out = self._proc.stdout
        hello = self._read_line("starting")
        if hello.get("protocol") != "vboard-control":
            self.close()
            raise ProtocolError(f"{self.binary} does not speak the control protocol")
        if not hello.get("ok"):
            self.close()
            raise BoardError(hello.get("error", "the board could not be started"))
        if hello.get("version") != PROTOCOL_VERSION:
            self.close()
            raise VersionMismatch(
                f"{self.binary} speaks control protocol version {hello.get('version')}, "
                f"this package version {PROTOCOL_VERSION}; use the package of the same build"
            )
        self.time_ps = 0
        self.info = self.request("hello", version=PROTOCOL_VERSION)

    # --- The channel ---

    def _died(self, doing):
        self._proc.wait()
        self._stderr.seek(0)
        tail = self._stderr.read()[-2000:].decode("utf-8", "replace").strip()
        status = self._proc.returncode
        how = f"was killed by signal {-status}" if status < 0 else f"ended with status {status}"
        msg = f"the board process {how} while {doing}"
        if tail:
            msg += "; its last words:\n" + tail
        return BoardCrashed(msg)

    def _read_line(self, doing):
        line = self._out.readline()
        if not line:
            raise self._died(doing)
        try:
            return json.loads(line)
        except ValueError:
            raise ProtocolError(f"the board answered something that is not JSON: {line[:200]!r}") from None

    def request(self, cmd, **args):
        """Sends one request and returns its result; raises the exception its
        error kind names."""
        if self._proc is None:
            raise BoardError("the board is closed")
        self._next_id += 1
        msg = dict(args, id=self._next_id, cmd=cmd)
        try:
            self._proc.stdin.write(json.dumps(msg).encode() + b"\n")
            self._proc.stdin.flush()
        except (BrokenPipeError, OSError):
            raise self._died(f"sending {cmd}") from None
        reply = self._read_line(f"answering {cmd}")
        if reply.get("id") != self._next_id:
            raise ProtocolError(f"answer {reply.get('id')} to request {self._next_id}")
        for d in reply.get("diagnostics", ()):
            ps = d.get("ps")
            self.diagnostics.append(Diagnostic(None if ps is None else ps / PS_PER_SECOND, d["text"]))
        self.time_ps = reply.get("time", self.time_ps)
        if not reply.get("ok"):
            raise _KINDS.get(reply.get("kind"), BoardError)(reply.get("error", "the board refused"))
        return reply.get("result", {})

    def close(self):
        """Ends the board process (also on leaving a `with` block)."""
        p, self._proc = getattr(self, "_proc", None), None
        if p is None:
            return
        try:
            if p.poll() is None:
                try:
                    p.stdin.write(b'{"cmd": "quit"}\n')
                    p.stdin.close()  # flushes
                except OSError:
                    pass
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        finally:
            p.stdout.close()
            if p.stdin and not p.stdin.closed:
                try:
                    p.stdin.close()
                except OSError:
                    pass
            self._stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    @property
    def pid(self):
        return self._proc.pid if self._proc else None

    # --- Time ---

    @property
    def time(self):
        """Emulated seconds since power-on."""
        return self.time_ps / PS_PER_SECOND

    def run_for(self, duration):
        """Runs the board for `duration` of emulated time."""
        self.request("run_for", ps=picoseconds(duration))

    def run_until(
        self,
        console=None,
        *,
        reg=None,
        mem=None,
        time=None,
        op="==",
        value=None,
        mask=None,
        size=None,
        timeout=None,
        since=None,
    ):
        """Runs until one condition holds, at most `timeout` of emulated time:

        console="TEXT"        the text arrives on the console (searched from
                              the end of the last match, or from `since`);
                              returns its offset in the console
        reg="r0", value=N     a core register compares with N (op, mask)
        mem=ADDR, value=N     a word in memory or a register by name (a
                              symbol of the image or a special register) or
                              address compares with N (op, mask, size)
        time=T                until instant T since power-on

        Raises BoardTimeout when the condition did not hold in time."""
        req = {}
        conds = sum(x is not None for x in (console, reg, mem))
        if conds > 1:
            raise ValueError("run_until takes one of console, reg and mem")
        if conds == 0 and time is None:
            raise ValueError("run_until needs console=, reg=, mem= or time=")
        if conds and timeout is None:
            raise ValueError("say how long to wait: timeout= in emulated seconds or as '150ms'")
        if timeout is not None:
            req["timeout"] = picoseconds(timeout)
        if time is not None:
            req["time"] = picoseconds(time)
        if console is not None:
            req["console"] = _to_wire(console)
            req["from"] = self._cursor if since is None else since
        elif reg is not None or mem is not None:
            if value is None:
                raise ValueError("give value= to compare with")
            c = {"op": op, "value": value & 0xFFFFFFFF}
            if mask is not None:
                c["mask"] = mask
            if reg is not None:
                c["name"] = reg
                req["reg"] = c
            else:
                addr, sz = self._address(mem, size)
                c.update(addr=addr, size=sz)
                req["mem"] = c
        r = self.request("run_until", **req)
        if console is not None:
            self._cursor = r["at"] + len(_to_wire(console))
            return r["at"]
        return None

    def expect_console(self, text, timeout):
        """run_until(console=text) under the name scenarios use."""
        return self.run_until(console=text, timeout=timeout)

    def power_on(self):
        """Power cycle: the board from reset, time 0, console empty."""
        self.request("power_on")
        self._cursor = 0

    def reset(self):
        """The board's reset button: the chip restarts; memory, time and the
        console go on."""
        self.request("reset")

    # --- Inputs ---

    def key_down(self, key, bounce=False):
        self.request("press", device="key", key=_key_code(key), bounce=bounce)

    def key_up(self, key, bounce=False):
        self.request("release", device="key", key=_key_code(key), bounce=bounce)

    def key(self, key, hold=DEFAULT_HOLD, bounce=False, settle=True):
        """Taps a keypad key (0-9, A-F): down now, up after `hold`; with
        `settle` the board runs past the release until the next press is seen."""
        self.request("tap", device="key", key=_key_code(key), hold=picoseconds(hold), bounce=bounce)
        if settle:
            self.request("run_for", ps=picoseconds(hold) + picoseconds(RELEASE_TIME))

    def button_down(self, button, bounce=False):
        self.request("press", device="button", button=_button(button), bounce=bounce)

    def button_up(self, button, bounce=False):
        self.request("release", device="button", button=_button(button), bounce=bounce)

    def button(self, button, hold=DEFAULT_HOLD, bounce=False, settle=True):
        """Taps push-button "left" or "right", as key()."""
        self.request("tap", device="button", button=_button(button), hold=picoseconds(hold), bounce=bounce)
        if settle:
            self.request("run_for", ps=picoseconds(hold) + picoseconds(RELEASE_TIME))

    def type(self, text, uart=0):
        """Sends text (str as UTF-8, or bytes) to UART0 or UART1's receiver, at the line rate."""
        if uart not in (0, 1):
            raise ValueError("uart is 0 or 1")
        self.request("type", uart=uart, text=_to_wire(text))

    # --- Outputs ---

    def console_bytes(self, since=0):
        return self.request("console", **{"from": since})["text"].encode("latin-1")

    @property
    def console(self):
        """Everything UART0 sent since power-on, as text."""
        return self.console_bytes().decode("utf-8", "replace")

    def console_lines(self, since=0):
        """The console as lines with the emulated instant each began."""
        r = self.request("console", **{"from": since})
        text, base = r["text"].encode("latin-1"), r["from"]
        out = []
        for i, (start, ps) in enumerate(r["lines"]):
            end = r["lines"][i + 1][0] if i + 1 < len(r["lines"]) else base + len(text)
            chunk = text[max(start, base) - base : end - base]
            t = None if ps is None else ps / PS_PER_SECOND
            out.append(ConsoleLine(t, chunk.decode("utf-8", "replace").rstrip("\n")))
        return out

    def uart1_output(self, since=0):
        """What UART1 sent (when it is not on --uart1), as bytes."""
        return self.request("uart1", **{"from": since})["text"].encode("latin-1")

    def panel(self):
        """The panel's pixels as grey levels (a Panel)."""
        r = self.request("panel", format="levels")
        return Panel(r["width"], r["height"], bytes(int(c, 16) for c in r["levels"]), r["showing"])

    def panel_png(self, path=None):
        """The panel as an 8-bit grey PNG (as the board's screenshots): the
        bytes, also written to `path` if given."""
        data = base64.b64decode(self.request("panel", format="png")["png"])
        if path is not None:
            with open(path, "wb") as f:
                f.write(data)
        return data

    def leds(self):
        """(left, right): True where the LED is lit."""
        r = self.request("leds")
        return (r["left"], r["right"])

    def digit(self):
        """The seven-segment digit: 0-15, None when dark, -1 for lit segments
        that make no digit (segments() says which)."""
        r = self.request("digit")
        if r["blank"]:
            return None
        return -1 if r["digit"] is None else r["digit"]

    def segments(self):
        """The lit segments' letters, as in "bc" for a 1."""
        return self.request("digit")["segments"]

    def audio_start(self):
        """Starts keeping what the codec plays (afresh)."""
        self.request("audio", action="start")

    def audio_stop(self):
        self.request("audio", action="stop")

    def audio(self):
        """What the codec played since audio_start(), as a Sound."""
        r = self.request("audio", action="take")
        samples = array.array("h")
        samples.frombytes(base64.b64decode(r["pcm16le"]))
        if samples.itemsize != 2:
            raise BoardError("this Python has no 16-bit array type")
        if sys.byteorder == "big":
            samples.byteswap()
        return Sound(r["rate"], r["channels"], samples)

    # --- Memory and registers ---

    def symbol(self, name):
        """The address of a symbol of the image."""
        if name not in self._symbols:
            self._symbols[name] = self.request("symbol", name=name)["addr"]
        return self._symbols[name]

    def _address(self, where, size):
        if isinstance(where, int):
            return where, size or 4
        if isinstance(where, str):
            if where.upper() in SPECIAL_REGISTERS:
                addr, sz = SPECIAL_REGISTERS[where.upper()]
                return addr, size or sz
            return self.symbol(where), size or 4
        raise TypeError("an address is a number, a symbol of the image or a special register's name")

    def read(self, where, size=None):
        """A 1, 2 or 4-byte value at an address, a symbol or a special register
        (by the manual's name, as "INTMSK"), read as the CPU would."""
        addr, sz = self._address(where, size)
        return self.request("read", addr=addr, size=sz)["value"]

    def write(self, where, value, size=None):
        addr, sz = self._address(where, size)
        self.request("write", addr=addr, size=sz, value=value & 0xFFFFFFFF)

    def read_bytes(self, where, length):
        addr, _ = self._address(where, 1)
        return bytes.fromhex(self.request("read", addr=addr, length=length)["hex"])

    def write_bytes(self, where, data):
        addr, _ = self._address(where, 1)
        self.request("write", addr=addr, hex=bytes(data).hex())

    def reg(self, name):
        """A core register: r0-r15, sp, lr, pc, cpsr, spsr."""
        return self.request("reg", name=name)["value"]

    def set_reg(self, name, value):
        self.request("set_reg", name=name, value=value & 0xFFFFFFFF)

    # --- Snapshots ---

    def _snapshots(self):
        if not self.info.get("snapshots"):
            raise Unsupported(
                "snapshots need the board's save and load of its whole state, "
                "which this board program lacks"
            )

    def save_snapshot(self):
        """The board's whole state now (CPU, devices, time, memories, console),
        kept by the board process: a Snapshot to give load_snapshot()."""
        self._snapshots()
        r = self.request("snapshot_save")
        return Snapshot(self, r["snapshot"], self.time_ps, self._cursor)

    def load_snapshot(self, snapshot):
        """Puts the board back in a Snapshot of this board, or in the bytes of
        a snapshot file (Snapshot.to_bytes(), or vboard's own snapshot files)
        of a board with the same image, assets and options."""
        self._snapshots()
        if isinstance(snapshot, Snapshot):
            if snapshot.board is not self:
                raise BoardError("that snapshot is another board's; load its bytes (to_bytes()) instead")
            self.request("snapshot_load", snapshot=snapshot.id)
            self._cursor = snapshot.cursor
        else:
            self.request("snapshot_load", data=base64.b64encode(bytes(snapshot)).decode())
            self._cursor = 0

    def drop_snapshot(self, snapshot):
        """Frees what the board process keeps of a snapshot."""
        self._snapshots()
        self.request("snapshot_drop", snapshot=snapshot.id)


class Snapshot:
    """A state of one board, kept by its process; `time` in emulated seconds."""

    def __init__(self, board, id, time_ps, cursor):
        self.board, self.id, self.time_ps, self.cursor = board, id, time_ps, cursor

    @property
    def time(self):
        return self.time_ps / PS_PER_SECOND

    def to_bytes(self):
        """The snapshot as a file's content (checked when loaded)."""
        return base64.b64decode(self.board.request("snapshot_data", snapshot=self.id)["data"])

    def __repr__(self):
        return f"Snapshot({self.id}, at {self.time:.6f} s)"
