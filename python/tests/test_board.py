"""The package against the real board: each call, and what goes wrong."""

import os
import signal
import stat
import struct
import sys

import pytest

import vboard
from conftest import boot

# --- Console, time and inputs ---


def test_console_lines_carry_the_instant_each_began(board):
    at = board.run_until(console="Introduzca fecha\n  - Dia: ", timeout=1)
    lines = board.console_lines()
    assert board.console.index("Introduzca fecha") == at
    times = [l.time for l in lines]
    assert times == sorted(times) and 0 < times[0] < times[-1] <= board.time
    assert lines[0].text == "*******************************************"
    assert [l.text for l in lines][-2:] == ["Introduzca fecha", "  - Dia: "]
    # From an offset on: the line holding it, cut at the offset.
    since = board.console_lines(since=at + 3)
    assert since[0].text == "roduzca fecha" and since[0].time == lines[-2].time


def test_a_console_match_moves_past_itself(board):
    first = board.run_until(console="*****", timeout=1)
    second = board.run_until(console="*****", timeout=1)
    assert second >= first + 5
    # `since` searches from where it says.
    assert board.run_until(console="*****", since=0, timeout=1) == first


def test_typing_answers_the_date_and_keys_log_their_events(board):
    boot(board)
    assert board.time == pytest.approx(2.3)
    board.key("A")
    board.key(3)
    board.run_until(console="Abre la caja numero 3\n", timeout="10ms")
    assert "(31/12/23 9:5:2) Abre la caja numero 3" in board.console
    assert board.digit() == 3
    board.key("E")
    assert board.leds() == (True, True)
    # Checkout 3 is free: the first customer is called to it at once.
    assert [l.text for l in board.console_lines()[-2:]] == [
        "(31/12/23 9:5:2) Al menos hay un cliente esperando",
        "pase a la caja  numero 3",
    ]


def test_buttons_count_customers_while_they_wait(board):
    boot(board)
    board.key("E")
    for _ in range(3):
        board.button("right")
    board.button("left")
    assert board.read("contadorClientes") == 2


def test_press_and_release_leave_the_timing_to_the_test(board):
    boot(board)
    board.key_down("E")
    board.run_for("50ms")
    assert board.digit() == 14  # echoed once the 30 ms debounce is over
    board.key_up("E")
    board.run_for("150ms")
    assert board.digit() == 14


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda b: b.key("G"), "unknown key 'G'"),
        (lambda b: b.key(16), "unknown key 16"),
        (lambda b: b.button("middle"), "unknown button 'middle'"),
        (lambda b: b.type("x", uart=2), "uart is 0 or 1"),
        (lambda b: b.run_for("2 parsecs"), "bad duration"),
        (lambda b: b.run_for(-1), "it must be 0 or more"),
        (lambda b: b.run_until(timeout=1), "needs console=, reg=, mem= or time="),
        (lambda b: b.run_until(console="x"), "say how long to wait"),
    ],
)
def test_bad_arguments_are_refused_before_anything_runs(board, call, error):
    with pytest.raises(ValueError, match=error):
        call(board)
    assert board.time == 0


def test_uart1_both_ways(board_factory, example):
    # The flash example greets on UART1 at each tick and echoes what it
    # receives there in capitals.
    b = board_factory(boot="flash", firmware=example("flash_blink.elf"))
    b.run_until(console="tick 1 left\r\n", timeout="200ms")
    b.type(b"abc", uart=1)
    b.run_for("50ms")
    out = b.uart1_output()
    assert b"hello from UART1\r\n" in out and b"ABC" in out
    assert b.uart1_output(since=len(out)) == b""
    assert "ABC" not in b.console


# --- Conditions ---


def test_run_until_a_memory_word_or_a_register(board):
    boot(board)
    board.key("E")
    start = board.time
    board.button("right", settle=False)
    board.run_until(mem="contadorClientes", value=1, timeout="300ms")
    t = board.time
    assert start < t < start + 0.3
    board.run_until(mem="contadorClientes", op=">=", value=1, timeout="1ms")
    assert board.time == pytest.approx(t, abs=1e-3)
    # The IRQ bit of CPSR comes clear at once in the main loop.
    board.run_until(reg="cpsr", mask=0x80, value=0, timeout="10ms")
    with pytest.raises(vboard.BoardTimeout, match=r"the 32-bit word at 0x0c.* == 0x00000007 did not come within 0\.050000 s"):
        board.run_until(mem="contadorClientes", value=7, timeout="50ms")


def test_a_condition_that_times_out_says_what_and_when(board):
    with pytest.raises(vboard.BoardTimeout) as e:
        board.run_until(console="never\n", timeout="250ms")
    assert str(e.value) == '"never\\n" on the console did not come within 0.250000 s (from 0.000000 s)'
    assert isinstance(e.value, TimeoutError)
    assert board.time == pytest.approx(0.25, abs=1e-3)


def test_run_until_an_instant(board):
    board.run_until(time="20ms")
    assert board.time == pytest.approx(0.02, abs=1e-6)
    with pytest.raises(vboard.BoardError, match="already at 0.020"):
        board.run_until(time="10ms")


# --- Memory and registers ---


def test_memory_and_registers_by_address_symbol_and_the_manuals_names(board):
    boot(board)
    counter = board.symbol("contadorClientes")
    assert 0x0C000000 <= counter < 0x0C800000
    board.write("contadorClientes", 0x12345678)
    assert board.read(counter) == 0x12345678
    assert board.read(counter, size=1) == 0x78
    assert board.read_bytes(counter, 4) == struct.pack("<I", 0x12345678)
    board.write_bytes(counter, b"\x05\x00\x00\x00")
    assert board.read("contadorClientes") == 5
    # The interrupt controller's mask, as the manual names it; the timer 0
    # bit (13) is unmasked by the firmware's keypad driver at least.
    assert board.read("INTMSK") == board.read(vboard.SPECIAL_REGISTERS["INTMSK"][0])
    assert board.read("intmsk") & (1 << 26) == 0  # the global mask bit is clear
    pc = board.reg("pc")
    assert 0x0C000000 <= pc < 0x0C800000
    assert board.reg("r15") == pc
    board.set_reg("r12", 0xCAFEF00D)
    assert board.reg("R12") == 0xCAFEF00D


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda b: b.symbol("no_such_thing"), "no symbol 'no_such_thing' in the image"),
        (lambda b: b.reg("r16"), "no core register 'r16'"),
        (lambda b: b.read(0x0C000002, size=4), "not aligned"),
        (lambda b: b.read(0, size=3), "1, 2 or 4 bytes"),
        (lambda b: b.read_bytes(0x0C7FFFF0, 32), "no memory holds 32 bytes from 0x0c7ffff0"),
    ],
)
def test_memory_errors_carry_the_boards_message(board, call, error):
    with pytest.raises(vboard.BoardError, match=error):
        call(board)


# --- Outputs ---


def test_panel_pixels_and_png_agree(board, tmp_path):
    boot(board)
    p = board.panel()
    assert p.showing and (p.width, p.height) == (320, 240)
    data = board.panel_png(tmp_path / "panel.png")
    assert (tmp_path / "panel.png").read_bytes() == data
    back = vboard.load_png(tmp_path / "panel.png")
    assert (back.width, back.height, back.levels) == (320, 240, p.levels)
    # The count's "0" is drawn in black on the empty-queue screen, the rest
    # of its line white.
    assert 15 in p.region(146, 120, 8, 16)
    assert set(p.region(72, 120, 8, 16)) == {0}
    with pytest.raises(IndexError):
        p.pixel(320, 0)


def test_a_png_that_is_no_panel_picture(tmp_path):
    (tmp_path / "x.png").write_bytes(b"GIF89a")
    with pytest.raises(vboard.BoardError, match="is not a PNG file"):
        vboard.load_png(tmp_path / "x.png")


def test_sound_is_kept_from_audio_start(board):
    boot(board)
    board.audio_start()
    board.run_for("200ms")
    s = board.audio()
    # The background music plays at 31250 frames a second.
    assert s.rate == 31250 and s.channels == 2
    assert s.frames == pytest.approx(6250, abs=200)
    assert max(map(abs, s.channel(0))) > 1000
    board.audio_start()
    assert board.audio().frames == 0


def test_diagnostics_are_events_with_their_instant(board_factory, example):
    # The entry example makes bad accesses on purpose.
    b = board_factory(boot="entry", firmware=example("entry_vectors.elf"))
    b.run_for("1s")
    bad = [d for d in b.diagnostics if d.kind == "bad access"]
    assert bad and all(0 < d.time < 1 for d in bad)
    assert "PC 0x0c" in bad[0].text


def test_a_snapshot_puts_everything_back(board):
    boot(board)
    snap = board.save_snapshot()
    assert snap.time == pytest.approx(board.time)
    board.key("E")
    for _ in range(3):
        board.button("right")
    board.run_for("1s")
    after = (board.time, board.console_lines(), board.read("contadorClientes"), board.panel().levels)
    board.load_snapshot(snap)
    assert board.time == pytest.approx(snap.time) and board.read("contadorClientes") == 0
    assert board.leds() == (False, False)
    assert board.console_lines()[-1].text.endswith("  - Segundo: ")
    # The same inputs from there: the same run, instant for instant.
    board.key("E")
    for _ in range(3):
        board.button("right")
    board.run_for("1s")
    assert (board.time, board.console_lines(), board.read("contadorClientes"), board.panel().levels) == after


def test_a_snapshot_file_goes_to_another_board(board_factory, tmp_path):
    a, b = board_factory(), board_factory()
    boot(a)
    a.key("A")
    a.key(3)
    data = a.save_snapshot().to_bytes()
    b.load_snapshot(data)
    assert b.time == pytest.approx(a.time) and b.console == a.console
    assert b.console_lines()[-1].time is None  # its lines' instants stay with a
    for x in (a, b):
        x.key("E")
    assert a.console == b.console and "pase a la caja  numero 3" in b.console


@pytest.mark.parametrize(
    "load, error",
    [
        (lambda a, b: b.load_snapshot(a.save_snapshot()), "another board's"),
        (lambda a, b: a.load_snapshot(b"not a snapshot"), "snapshot"),
        (lambda a, b: a.load_snapshot(a.save_snapshot().to_bytes()[:-1]), "snapshot"),
    ],
)
def test_snapshots_that_cannot_be_loaded(board_factory, load, error):
    a, b = board_factory(), board_factory()
    a.run_for("10ms")
    with pytest.raises(vboard.BoardError, match=error):
        load(a, b)
    assert a.time == pytest.approx(0.01, abs=1e-3)  # nothing half-loaded


def test_a_dropped_snapshot_is_gone(board):
    snap = board.save_snapshot()
    board.drop_snapshot(snap)
    with pytest.raises(vboard.BoardError, match=f"no snapshot {snap.id}"):
        board.load_snapshot(snap)


def test_a_snapshot_file_of_another_image_is_refused(board_factory, example):
    data = board_factory().save_snapshot().to_bytes()
    other = board_factory(boot="entry", firmware=example("entry_vectors.elf"))
    with pytest.raises(vboard.BoardError) as e:
        other.load_snapshot(data)
    assert "image" in str(e.value) or "belongs" in str(e.value), str(e.value)


# --- Boot paths ---


def test_an_example_through_the_entry_boot_path(board_factory, example):
    b = board_factory(boot="entry", firmware=example("entry_vectors.elf"))
    b.run_until(console="entry vectors: done", timeout="1s")
    assert "cpsr at entry 0xd3 (SVC, IRQ and FIQ masked)" in b.console


def test_power_on_starts_again_from_reset(board):
    board.run_until(console="  - Dia: ", timeout=1)
    first = board.console_lines()
    board.power_on()
    assert board.time == 0 and board.console == ""
    board.run_until(console="  - Dia: ", timeout=1)
    assert board.console_lines() == first


def test_reset_restarts_the_chip_with_time_and_console_going_on(board):
    board.run_until(console="  - Dia: ", timeout=1)
    before, at = board.console, board.time
    board.reset()
    board.run_until(console="  - Dia: ", timeout=1)
    assert board.time > at
    assert board.console.startswith(before) and board.console.count("Introduzca fecha") == 2


# --- Many boards, determinism ---


def test_boards_side_by_side_are_independent_and_alike(board_factory):
    a, b, c = board_factory(), board_factory(), board_factory(rtc="24-02-29-23:59:58")
    for x in (a, b):
        boot(x)
    a.key("E")  # only a
    assert a.leds() == (True, True) and b.leds() == (False, False)
    b.key("E")
    assert a.console_lines() == b.console_lines()
    assert a.panel().levels == b.panel().levels
    assert len({a.pid, b.pid, c.pid}) == 3


# --- What goes wrong ---


def test_a_missing_firmware_is_named(board_factory, tmp_path):
    with pytest.raises(vboard.BoardError, match=f"{tmp_path}/none.elf"):
        board_factory(firmware=tmp_path / "none.elf")


def test_a_missing_board_program_is_named(tmp_path):
    with pytest.raises(vboard.BoardError, match="no board program at .*nothing-here"):
        vboard.Board(binary=tmp_path / "nothing-here")


def test_a_board_killed_under_the_client(board):
    board.run_for("10ms")
    os.kill(board.pid, signal.SIGKILL)
    board._proc.wait()  # dead before the next request is written
    with pytest.raises(vboard.BoardCrashed, match="killed by signal 9 while sending run_for"):
        board.run_for("10ms")


def test_a_core_that_stops_is_reported(board_factory, tmp_path):
    # Code fetched from the flash while it answers its ID stops the core.
    words = [0xE59F0020, 0xE59F1020, 0xE3A020AA, 0xE1C020B0, 0xE3A02055, 0xE1C120B0,
             0xE3A02090, 0xE1C020B0, 0xEAFFFFFF, 0xEAFFFFFE, 0x0000AAAA, 0x00005554]
    image = tmp_path / "id.bin"
    image.write_bytes(struct.pack("<12I", *words))
    b = board_factory(boot="flash", flash_image=image)
    with pytest.raises(vboard.BoardHalted, match="the core stopped at"):
        b.run_for("100ms")
    (stop,) = [d for d in b.diagnostics if d.kind == "the core stopped"]
    assert stop.text.startswith("the core stopped: an instruction fetch from the flash")


def test_a_protocol_version_mismatch(board, tmp_path):
    # The board refuses a client of another version...
    with pytest.raises(vboard.VersionMismatch, match="speaks control protocol version 1, not 2"):
        board.request("hello", version=2)
    # ...and the client a board of another.
    fake = tmp_path / "vboard"
    fake.write_text(
        f"#!{sys.executable}\n"
        'print(\'{"protocol": "vboard-control", "version": 2, "ok": true}\', flush=True)\n'
        "import sys; sys.stdin.read()\n"
    )
    fake.chmod(fake.stat().st_mode | stat.S_IEXEC)
    with pytest.raises(vboard.VersionMismatch, match="version 2, this package version 1"):
        vboard.Board(binary=fake)


def test_the_raw_protocol_refuses_what_it_cannot_read():
    # As another client would speak it: one JSON object per line.
    import json
    import subprocess

    p = subprocess.Popen([vboard.find_binary(), "--control"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = ['{"id": 1, "cmd": "time"}', "not json", '{"id": 2, "cmd": "hello", "version": 1}',
             '{"id": 3, "cmd": "fly"}', '{"id": 4, "cmd": "run_for", "ps": -5}',
             '{"id": 5, "cmd": "run_for", "ps": 1000000000}', '{"id": 6, "cmd": "quit"}']
    out, _ = p.communicate("\n".join(lines) + "\n", timeout=60)
    hello, *answers = [json.loads(l) for l in out.splitlines()]
    assert hello == {"protocol": "vboard-control", "version": 1, "ok": True}
    got = [(a["id"], a["ok"], a.get("kind"), a.get("error", "")) for a in answers]
    want = [
        (1, False, "protocol", "say hello first: {\"cmd\": \"hell"),
        (None, False, "protocol", "a request is one JSON object p"),
        (2, True, None, ""),
        (3, False, "request", "unknown command 'fly': hello, "),
        (4, False, "request", "\"ps\" must be a whole number f"),
        (5, True, None, ""),
        (6, True, None, ""),
    ]
    assert [g[:3] for g in got] == [w[:3] for w in want]
    assert all(g[3].startswith(w[3]) for g, w in zip(got, want)), got
    # Runs end at the first instruction boundary from the instant on.
    assert 10**9 <= answers[5]["time"] < 10**9 + 10**6 and p.returncode == 0


@pytest.mark.parametrize(
    "args, error",
    [
        (["--control", "--script", "x.vbs"], "--control goes without --script and --gdb"),
        (["--control", "--gdb", "3333"], "--control goes without --script and --gdb"),
    ],
)
def test_the_control_channel_goes_alone(args, error):
    import subprocess

    r = subprocess.run([vboard.find_binary(), *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert r.returncode == 2 and error in r.stderr
