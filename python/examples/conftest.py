"""What the examples share: bringing the checkout firmware to its main loop."""

DATE = "31\n12\n23\n9\n5\n0\n"  # 31/12/23, 9:05:00


def boot(board):
    """Power-on to the main loop, listening to the keypad: the date answered
    at the first question; the clock reads 9:05:00 from the last answer on."""
    board.run_until(console="  - Dia: ", timeout=1)
    board.type(DATE)
    board.run_until(console="  - Segundo: ", timeout=1)
    board.run_until(time=2.3)
    return board
