"""pytest plugin: a fresh board per test, and what it showed when a test fails.

Load it with `-p vboard.pytest_plugin` (or install the package: it registers
itself). Fixtures:

    board          a Board started with the command line's options
    board_factory  makes more boards (any keyword of Board overrides the
                   options); all are closed after the test

A test can set its board's arguments with @pytest.mark.vboard(boot="entry",
firmware=...). When a test fails, its report carries, for each board it
used, the console's last lines and the diagnostics (shown by pytest and
in the failure's text, so also in --junitxml's report), and the final panel saved as a PNG
whose path the report names.

Under pytest-xdist every worker is a process of its own: its boards are its
own processes on pipes (no ports), and the panels go under the worker's
own temporary folder.
"""

import os
import re

import pytest

from .board import Board, BoardError

CONSOLE_TAIL = 30  # lines


def pytest_addoption(parser):
    g = parser.getgroup("vboard", "virtual S3CEV40 board")
    g.addoption("--vboard-binary", metavar="PATH", help="the board program (default: $VBOARD, the build's)")
    g.addoption("--vboard-firmware", metavar="ELF", help="the firmware image (default: the build's)")
    g.addoption("--vboard-assets", metavar="MAP", help="the asset map (default: the build's)")
    g.addoption("--vboard-boot", metavar="MODE", choices=("monitor", "entry", "flash"), help="boot path")
    g.addoption("--vboard-rtc", metavar="YY-MM-DD-hh:mm:ss", help="the clock's start date")
    g.addoption(
        "--vboard-artifacts",
        metavar="DIR",
        help="where a failing test's final panels go (default: pytest's temporary folder)",
    )


def pytest_configure(config):
    config.addinivalue_line("markers", "vboard(**kwargs): arguments of the test's board (see vboard.Board)")


_BOARDS = pytest.StashKey()


def _defaults(config):
    out = {}
    for key, opt in (
        ("binary", "vboard_binary"),
        ("firmware", "vboard_firmware"),
        ("assets", "vboard_assets"),
        ("boot", "vboard_boot"),
        ("rtc", "vboard_rtc"),
    ):
        v = config.getoption(opt)
        if v is not None:
            out[key] = v
    return out


@pytest.fixture
def board_factory(request):
    boards = request.node.stash.setdefault(_BOARDS, [])
    base = _defaults(request.config)
    marker = request.node.get_closest_marker("vboard")
    if marker:
        base.update(marker.kwargs)

    def make(**kwargs):
        b = Board(**dict(base, **kwargs))
        boards.append(b)
        return b

    yield make
    for b in boards:
        b.close()


@pytest.fixture
def board(board_factory):
    return board_factory()


def _artifact_dir(config):
    d = config.getoption("vboard_artifacts")
    if d:
        return d
    factory = getattr(config, "_tmp_path_factory", None)
    if factory is None:
        return None
    return str(factory.getbasetemp() / "vboard-failures")


def _safe(nodeid):
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")[-150:]


def _attach(item, report):
    boards = item.stash.get(_BOARDS, [])
    folder = _artifact_dir(item.config)
    for i, b in enumerate(boards):
        name = "board" if len(boards) == 1 else f"board {i + 1}"
        if b.pid is None:
            continue
        lines, png_note = [], ""
        try:
            tail = b.console_lines()[-CONSOLE_TAIL:]
            lines = [f"[{'?' if l.time is None else f'{l.time:12.6f}'} s] {l.text}" for l in tail]
            if folder:
                os.makedirs(folder, exist_ok=True)
                path = os.path.join(folder, f"{_safe(item.nodeid)}-{i + 1}.png")
                b.panel_png(path)
                png_note = f"final panel: {path}"
        except BoardError as e:
            lines.append(f"(the board could not answer: {e})")
        text = "\n".join(lines) or "(nothing on the console)"
        if png_note:
            text += "\n" + png_note
        diags = "\n".join(str(d) for d in b.diagnostics) or "(no diagnostics)"
        sections = [(f"vboard {name}: console at {b.time:.6f} s", text), (f"vboard {name}: diagnostics", diags)]
        # In the failure itself, so that the terminal and every JUnit report
        # (whatever its junit_logging) carry them.
        add = getattr(report.longrepr, "addsection", None)
        for title, body in sections:
            if add:
                add(title, body)
            else:
                report.sections.append(("Captured stdout " + title, body))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed and report.when in ("setup", "call"):
        _attach(item, report)
