#!/usr/bin/env python3
"""Makes the default sounds: caja0.pcm .. caja9.pcm and blancanavidad.pcm.

Every file is raw PCM as the IIS player sends it: 31250 frames per second,
frames of two signed 16-bit little-endian samples (left, right).

- cajaN.pcm: "caja numero N" spoken by espeak-ng's Spanish voice, resampled by
  sox, peak at -3 dBFS, and laid into exactly the byte length the firmware
  plays for checkout N (silence after the voice, or the voice sped up to fit).
- blancanavidad.pcm: the first line of "Deck the Halls" (the traditional Welsh
  carol "Nos Galan"), synthesised here. The firmware loops one DMA transfer
  over the tune's first 902848 bytes, so that is exactly what is written; the
  phrase fills it and every note has died away before the loop point.

Usage: gen_sounds.py OUTDIR
"""

import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# The build passes the tools it found; by hand, they are taken from PATH.
ESPEAK_NG = os.environ.get("ESPEAK_NG", "espeak-ng")
SOX = os.environ.get("SOX", "sox")

RATE = 31250
FRAME_BYTES = 4

# Byte lengths the firmware passes to iis_play for checkouts 0..9.
CAJA_SIZES = (156000, 142000, 156000, 160000, 160000, 164000, 160000, 160000, 156000, 156000)
NUMBERS = ("cero", "uno", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve")

# espeak-ng with every setting fixed, so the voice is the same on every run.
VOICE = ("-v", "es", "-s", "150", "-p", "50", "-a", "100", "-g", "0")
LEAD_S = 0.04  # silence before the voice
TAIL_S = 0.06  # least silence after it
FADE_IN_S = 0.005
FADE_OUT_S = 0.03
PEAK_DB = -3.0

# The looped part of the background tune: the low 20 bits of its 3000000-byte length.
TUNE_BYTES = 3000000 & 0xFFFFF
TUNE_FRAMES = TUNE_BYTES // FRAME_BYTES
# Background music sits well under the announcements.
TUNE_PEAK_DB = -10.0


def run(cmd):
    try:
        subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except FileNotFoundError:
        raise SystemExit(
            "gen_sounds: %s not found; install espeak-ng sox, or run `make deps`" % cmd[0]
        )
    except subprocess.CalledProcessError as e:
        raise SystemExit(
            "gen_sounds: %s failed: %s" % (" ".join(cmd), e.stderr.decode(errors="replace").strip())
        )


def spoken(text, workdir, tempo=1.0):
    """The text as mono samples at RATE, silence trimmed off both ends and the
    peak at PEAK_DB."""
    wav = os.path.join(workdir, "voice.wav")
    raw = os.path.join(workdir, "voice.raw")
    run([ESPEAK_NG] + list(VOICE) + ["-w", wav, text])
    effects = ["silence", "1", "0.01", "0.5%", "reverse", "silence", "1", "0.01", "0.5%", "reverse"]
    if tempo != 1.0:
        effects += ["tempo", "-s", "%.4f" % tempo]
    # Speech energy below 70 Hz is only rumble on small speakers.
    effects += ["highpass", "70", "rate", "-v", str(RATE), "norm", "%.1f" % PEAK_DB]
    # -R: repeatable (fixed seeds); -D: no dither, plain rounding.
    raw_mono = ["-t", "raw", "-e", "signed", "-b", "16", "-c", "1", "-L"]
    run([SOX, "-R", "-D", wav] + raw_mono + [raw] + effects)
    with open(raw, "rb") as f:
        data = f.read()
    return list(struct.unpack("<%dh" % (len(data) // 2), data))


def announcement(n, workdir):
    frames = CAJA_SIZES[n] // FRAME_BYTES
    lead = int(LEAD_S * RATE)
    room = frames - lead - int(TAIL_S * RATE)
    # "numero" with its written accent, so espeak stresses it as the noun.
    text = "caja n\u00famero %s" % NUMBERS[n]
    voice = spoken(text, workdir)
    if len(voice) > room:
        voice = spoken(text, workdir, tempo=len(voice) / room * 1.01)
        voice = voice[:room]
    fade_in, fade_out = int(FADE_IN_S * RATE), int(FADE_OUT_S * RATE)
    count = len(voice)
    for i in range(count):
        g = 1.0
        if i < fade_in:
            g = i / fade_in
        if count - 1 - i < fade_out:
            g = min(g, (count - 1 - i) / fade_out)
        voice[i] = int(round(voice[i] * g))
    mono = [0] * lead + voice + [0] * (frames - lead - count)
    out = bytearray()
    for s in mono:
        out += struct.pack("<hh", s, s)
    assert len(out) == CAJA_SIZES[n]
    return bytes(out)


# --- the tune --------------------------------------------------------------

BEATS = 16  # four bars of 4/4
BEAT = TUNE_FRAMES / BEATS  # 14107 frames, 133 beats a minute


def midi_hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


# MIDI note numbers, in F major.
F2, BB2, C3, F3 = 41, 46, 48, 53
A3, BB3, C4, D4, E4, F4, G4, A4, BB4, C5 = 57, 58, 60, 62, 64, 65, 67, 69, 70, 72

# "Deck the halls with boughs of holly, fa la la la la, la la la la": (start beat, beats, note).
MELODY = [
    (0.0, 1.5, C5), (1.5, 0.5, BB4), (2.0, 1.0, A4), (3.0, 1.0, G4),
    (4.0, 1.0, F4), (5.0, 1.0, G4), (6.0, 1.0, A4), (7.0, 1.0, F4),
    (8.0, 0.5, G4), (8.5, 0.5, A4), (9.0, 0.5, BB4), (9.5, 0.5, G4),
    (10.0, 1.5, A4), (11.5, 0.5, G4),
    (12.0, 1.0, F4), (13.0, 1.0, E4), (14.0, 1.6, F4),
]  # fmt: skip

# Harmony, one chord per span: F | F C7 F | C7 F | Bb C7 F.
CHORDS = [
    (0.0, 4.0, (A3, C4, F4)),
    (4.0, 1.0, (A3, C4, F4)), (5.0, 1.0, (BB3, C4, E4)), (6.0, 2.0, (A3, C4, F4)),
    (8.0, 2.0, (BB3, C4, E4)), (10.0, 2.0, (A3, C4, F4)),
    (12.0, 1.0, (BB3, D4, F4)), (13.0, 1.0, (BB3, C4, E4)), (14.0, 1.6, (A3, C4, F4)),
]  # fmt: skip

BASS = [
    (0.0, 1.8, F2), (2.0, 1.8, C3), (4.0, 0.9, F2), (5.0, 0.9, C3), (6.0, 1.8, F2),
    (8.0, 1.8, C3), (10.0, 1.8, F3), (12.0, 0.9, BB2), (13.0, 0.9, C3), (14.0, 1.6, F2),
]  # fmt: skip


def add_note(buf, start_beat, beats, note, partials, level, attack_s, decay_s, release_s, cents=0):
    """Adds one note: a few harmonics, each upper one dying away a little faster,
    under a raised-cosine attack, an exponential decay and a raised-cosine
    release that reaches exactly zero where the note ends."""
    start = int(round(start_beat * BEAT))
    length = int(round(beats * BEAT))
    assert start + length <= len(buf), "a note runs past the loop point"
    hz = midi_hz(note) * 2.0 ** (cents / 1200.0)
    attack = max(1, int(attack_s * RATE))
    release = max(1, int(release_s * RATE))
    w = 2.0 * math.pi * hz / RATE
    # (angular step, amplitude, per-sample decay factor) for each harmonic.
    terms = [
        (k * w, a, math.exp(-(1.0 + 1.5 * (k - 1)) / (decay_s * RATE)))
        for k, a in partials
        if k * hz < RATE / 2.5
    ]
    for k_w, a, kd in terms:
        amp = level * a
        for i in range(length):
            env = amp
            if i < attack:
                env *= 0.5 - 0.5 * math.cos(math.pi * i / attack)
            if length - i <= release:
                env *= 0.5 - 0.5 * math.cos(math.pi * (length - i) / release)
            buf[start + i] += env * math.sin(k_w * i)
            amp *= kd


def tune():
    melody = [(1, 1.0), (2, 0.32), (3, 0.12), (4, 0.05)]  # soft, bell-like piano
    pad = [(1, 1.0), (2, 0.18), (3, 0.05)]
    bass = [(1, 1.0), (2, 0.45), (3, 0.15)]
    lead, low = [0.0] * TUNE_FRAMES, [0.0] * TUNE_FRAMES
    pad_l, pad_r = [0.0] * TUNE_FRAMES, [0.0] * TUNE_FRAMES
    for b, d, n in MELODY:
        add_note(lead, b, d, n, melody, 0.34, 0.006, 0.9, 0.05)
    # The chords slightly detuned between the channels: a gentle, wide chorus.
    for b, d, notes in CHORDS:
        for n in notes:
            add_note(pad_l, b, d, n, pad, 0.05, 0.04, 2.5, 0.09, cents=-4.0)
            add_note(pad_r, b, d, n, pad, 0.05, 0.04, 2.5, 0.09, cents=+4.0)
    for b, d, n in BASS:
        add_note(low, b, d, n, bass, 0.26, 0.008, 0.6, 0.06)
    left = [0.52 * m + 0.5 * c + 0.5 * b for m, c, b in zip(lead, pad_l, low)]
    right = [0.48 * m + 0.5 * c + 0.5 * b for m, c, b in zip(lead, pad_r, low)]
    peak = max(max(abs(v) for v in left), max(abs(v) for v in right))
    gain = 10 ** (TUNE_PEAK_DB / 20) * 32767 / peak
    out = bytearray()
    for l, r in zip(left, right):
        out += struct.pack("<hh", int(round(l * gain)), int(round(r * gain)))
    assert len(out) == TUNE_BYTES
    return bytes(out)


def write_file(path, data):
    """Writes through a temporary name, so an interrupted run leaves no
    truncated asset behind."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: gen_sounds.py OUTDIR\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for tool in (ESPEAK_NG, SOX):
        if shutil.which(tool) is None:
            sys.stderr.write(
                "gen_sounds: %s not found; install espeak-ng sox, or run `make deps`\n" % tool
            )
            return 1
    with tempfile.TemporaryDirectory() as work:
        for n in range(10):
            write_file(os.path.join(out, "caja%d.pcm" % n), announcement(n, work))
    write_file(os.path.join(out, "blancanavidad.pcm"), tune())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
