"""Programs other than the checkout firmware, through the boot paths they
need: the examples of the repository's examples/ folder."""

import os

import pytest

EXAMPLES = os.environ.get(
    "VBOARD_EXAMPLES",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "examples"),
)


def example(name):
    path = os.path.join(EXAMPLES, name)
    if not os.path.isfile(path):
        pytest.fail(f"{path} is missing: build the examples (make build)")
    return path


def test_flash_blink_from_the_chips_own_reset(board_factory):
    b = board_factory(boot="flash", firmware=example("flash_blink.elf"))
    b.run_until(console="flash blink: running from the flash\r\n", timeout="100ms")
    # It ticks every 100 ms, the LEDs taking turns.
    b.run_until(console="tick 1 left\r\n", timeout="200ms")
    lit = b.leds()
    b.run_until(console="tick 2 right\r\n", timeout="200ms")
    assert b.leds() != lit
    assert not [d for d in b.diagnostics if "bad access" in d.text]


def test_an_image_entered_at_its_entry(board_factory):
    b = board_factory(boot="entry", firmware=example("entry_vectors.elf"))
    b.run_until(console="entry vectors: done", timeout="1s")
    assert "cpsr at entry 0xd3 (SVC, IRQ and FIQ masked)" in b.console
    assert "unexpected" not in b.console
