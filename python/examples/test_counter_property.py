"""Property: whatever staff press, the customer count never goes below zero
and is what the presses say.

Each sequence is a seeded random run of 50 presses of the two push-buttons
and the waiting-mode key E; after every press the count in the firmware's
memory is compared with a model of the rule: right adds one, left removes
one unless the count is 0, and both change nothing while nobody is
waiting. No checkout is open, so no customer is ever called away.

VBOARD_SEQUENCES sets how many sequences run (200 by default); a failure
names its seed, and the same seed gives the same run.
"""

import os
import random

import pytest

from conftest import boot

SEQUENCES = int(os.environ.get("VBOARD_SEQUENCES", "200"))
PRESSES = 50


@pytest.mark.parametrize("seed", range(SEQUENCES))
def test_the_count_never_goes_below_zero(board, seed):
    rng = random.Random(seed)
    boot(board)
    waiting, count = False, 0
    for i in range(PRESSES):
        press = rng.choices(["right", "left", "E"], weights=[4, 5, 1])[0]
        if press == "E":
            board.key("E")
            waiting = not waiting
        else:
            board.button(press)
            if waiting:
                count = count + 1 if press == "right" else max(0, count - 1)
        seen = board.read("contadorClientes")
        assert seen < 2**31, f"press {i + 1} ({press}): the count wrapped below zero to {seen:#x}"
        assert seen == count, f"press {i + 1} ({press}, waiting {waiting}): count {seen}, expected {count}"
        assert board.leds() == (waiting, waiting)
