"""A customer called to a checkout hears that checkout's announcement: the
samples the codec plays hold the announcement's sound file, whole, at full
volume, and the background music comes back after it."""

import os

import pytest

from conftest import boot


def announcement(board, n):
    """The samples of "caja numero n" as the asset map has them."""
    folder = os.path.dirname(board.info["assets"])
    with open(os.path.join(folder, f"caja{n}.pcm"), "rb") as f:
        return f.read()


@pytest.mark.parametrize("checkout", [3, 7])
def test_a_call_plays_its_checkouts_announcement(board, checkout):
    boot(board)
    board.key("A")
    board.key(checkout)  # open: free, nobody waiting yet
    board.audio_start()
    board.key("E")  # customers wait: the free checkout calls one
    board.run_until(console=f"pase a la caja  numero {checkout}", timeout="100ms")
    # The announcement, then the two-second pause, then the music again.
    board.run_for("4s")
    sound = board.audio()
    played = sound.samples.tobytes()
    voice = announcement(board, checkout)
    start = played.find(voice)
    assert start >= 0, "the announcement is not among the samples played"
    assert start % 4 == 0  # on a frame boundary
    # Only one checkout's voice: the middle of another's is not there.
    other = announcement(board, (checkout + 1) % 10)
    middle = len(other) // 2 & ~3
    assert played.find(other[middle : middle + 4000]) < 0
    # Music before the call and after the announcement.
    after = sound.samples[(start + len(voice)) // 2 :]
    assert after and max(map(abs, after)) > 1000
