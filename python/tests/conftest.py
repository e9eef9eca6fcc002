"""Shared pieces of the package's tests: the firmware brought to its main
loop, where the example programs are."""

import os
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
    """The firmware from power-on to its main loop, listening to the keypad:
    the date answered at the first question, the clock at 9:05:00 from then
    on (9:05:02 at 2.3 s, where this leaves the board)."""
    board.run_until(console="  - Dia: ", timeout=1)
    board.type(DATE)
    board.run_until(console="  - Segundo: ", timeout=1)
    board.run_until(time=2.3)
    return board
