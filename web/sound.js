// The codec's output in the browser: raw 16-bit little-endian stereo frames
// as the board pushes them while the page asks for sound, played through
// WebAudio with a jitter buffer.
//
// Blocks are scheduled back to back on the audio clock. When the stream runs
// dry (the board plays nothing, or the network hiccups) the next block starts
// a cushion ahead of now; when the board's clock and the sound card's drift
// apart far enough that the queue grows past a second, a block is dropped.
//
// The sound stays on across a lost connection: the page asks for it again.

const CUSHION = 0.15;   // seconds queued ahead after an underrun
const MAX_AHEAD = 1.0;  // seconds queued ahead before dropping
const MIN_BLOCK = 625;  // frames per scheduled block (20 ms at 31250 Hz)

export class Sound {
  constructor(rate) {
    this.rate = rate;
    this.ctx = null;
    this.pending = new Uint8Array(0);
    this.played = 0;          // frames scheduled since start()
    this.onblock = () => {};  // after each scheduled block
  }

  get running() {
    return this.ctx !== null;
  }

  // Must run inside a user gesture (a click) for the browser to allow sound.
  start() {
    if (this.ctx) return;
    try {
      this.ctx = new AudioContext({sampleRate: this.rate, latencyHint: 'interactive'});
    } catch {
      this.ctx = new AudioContext();  // buffers at this.rate are resampled
    }
    this.next = 0;
    this.played = 0;
    this.pending = new Uint8Array(0);
  }

  stop() {
    if (!this.ctx) return;
    clearTimeout(this.flushTimer);
    this.ctx.close();
    this.ctx = null;
  }

  // Frames from the board.
  push(bytes) {
    if (!this.ctx) return;
    const joined = new Uint8Array(this.pending.length + bytes.length);
    joined.set(this.pending);
    joined.set(bytes, this.pending.length);
    this.pending = joined;
    clearTimeout(this.flushTimer);
    if (this.pending.length >= 4 * MIN_BLOCK) this.flush();
    // The tail of a sound comes in a short last block: play it too.
    else
      this.flushTimer = setTimeout(() => this.flush(), 40);
  }

  flush() {
    const ctx = this.ctx;
    const frames = Math.floor(this.pending.length / 4);
    if (!ctx || frames === 0) return;
    const bytes = this.pending.subarray(0, frames * 4);
    this.pending = this.pending.slice(frames * 4);
    const now = ctx.currentTime;
    if (this.next < now + 0.01) this.next = now + CUSHION;
    if (this.next > now + MAX_AHEAD) return;
    const buf = ctx.createBuffer(2, frames, this.rate);
    const left = buf.getChannelData(0), right = buf.getChannelData(1);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    for (let i = 0; i < frames; i++) {
      left[i] = view.getInt16(4 * i, true) / 32768;
      right[i] = view.getInt16(4 * i + 2, true) / 32768;
    }
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(ctx.destination);
    src.start(this.next);
    this.next += buf.duration;
    this.played += frames;
    this.onblock(this);
  }
}
