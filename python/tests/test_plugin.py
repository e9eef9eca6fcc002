"""The plugin as its users meet it: pytest itself running a test file that
uses the fixtures, with and without pytest-xdist and --junitxml."""

import os
import re

import pytest

from test_junit import valid

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

USER_TESTS = '''
import pytest

def test_boots(board):
    board.run_until(console="  - Dia: ", timeout=1)

def test_two_boards(board_factory):
    a, b = board_factory(), board_factory()
    assert a.pid != b.pid

@pytest.mark.vboard(rtc="24-02-29-23:59:58")
def test_marker_sets_the_board(board):
    board.run_until(console="  - Dia: ", timeout=1)
    assert board.command[-2:] == ["--rtc", "24-02-29-23:59:58"]

def test_fails_with_the_board_shown(board):
    board.run_until(console="  - Dia: ", timeout=1)
    board.write("contadorClientes", 7)
    assert board.read("contadorClientes") == 8
'''


@pytest.fixture
def user(pytester, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", PACKAGE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    pytester.makepyfile(test_user=USER_TESTS)
    return pytester


def run(user, *args):
    return user.runpytest_subprocess("-p", "vboard.pytest_plugin", "-p", "no:cacheprovider", *args)


def test_fixtures_and_a_failures_attachments(user):
    r = run(user, f"--vboard-artifacts={user.path / 'art'}")
    r.assert_outcomes(passed=3, failed=1)
    out = r.stdout.str()
    # The console's tail with the instants, the diagnostics, the panel's PNG.
    assert re.search(r"vboard board: console at 0\.\d{6} s", out)
    assert "s]   - Dia: " in out and "Introduzca fecha" in out
    assert "vboard board: diagnostics" in out and "(no diagnostics)" in out
    png = user.path / "art" / "test_user.py_test_fails_with_the_board_shown-1.png"
    assert f"final panel: {png}" in out
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # Only the failing test leaves a picture.
    assert [p.name for p in (user.path / "art").iterdir()] == [png.name]


@pytest.mark.parametrize("workers", [[], ["-n", "2"]])
def test_junitxml_carries_the_attachments(user, workers):
    report = user.path / "report.xml"
    r = run(user, f"--junitxml={report}", *workers)
    r.assert_outcomes(passed=3, failed=1)
    root = valid(report)
    suite = root.find("testsuite")
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("4", "1", "0")
    (failure,) = root.iter("failure")
    assert failure.get("message").startswith("AssertionError: assert 7 == 8")
    assert "Introduzca fecha" in failure.text and "final panel: " in failure.text


def test_options_reach_the_board(user):
    r = run(user, "--vboard-firmware=/nonexistent/fw.elf", "-k", "boots")
    r.assert_outcomes(errors=1)
    assert "/nonexistent/fw.elf" in r.stdout.str()
