"""Drive the virtual S3CEV40 from Python, deterministically, in emulated time.

    from vboard import Board
    with Board() as b:
        b.run_until(console="Dia: ", timeout=1)
        b.type("31\\n12\\n23\\n9\\n5\\n0\\n")

docs/python.md describes the API, the pytest plugin and the control protocol.
"""

from .board import (
    PROTOCOL_VERSION,
    Board,
    BoardCrashed,
    BoardError,
    BoardHalted,
    BoardTimeout,
    ConsoleLine,
    Diagnostic,
    Panel,
    ProtocolError,
    Snapshot,
    Sound,
    Unsupported,
    VersionMismatch,
    find_binary,
    picoseconds,
)
from .png import load_png
from .registers import SPECIAL_REGISTERS

__all__ = [
    "PROTOCOL_VERSION",
    "Board",
    "BoardCrashed",
    "BoardError",
    "BoardHalted",
    "BoardTimeout",
    "ConsoleLine",
    "Diagnostic",
    "Panel",
    "ProtocolError",
    "SPECIAL_REGISTERS",
    "Snapshot",
    "Sound",
    "Unsupported",
    "VersionMismatch",
    "find_binary",
    "load_png",
    "picoseconds",
]
