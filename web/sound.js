// The codec's output in the browser: raw 16-bit little-endian stereo frames
// from GET /audio, played through WebAudio with a jitter buffer.
//
// Blocks are scheduled back to back on the audio clock. When the stream runs
// dry (the board plays nothing, or the network hiccups) the next block starts
// a cushion ahead of now; when the board's clock and the sound card's drift
// apart far enough that the queue grows past a second, a block is dropped.
//
// The sound stays on across a lost connection: attach() with the new page
// token starts the stream again.

const CUSHION = 0.15;   // seconds queued ahead after an underrun
const MAX_AHEAD = 1.0;  // seconds queued ahead before dropping
const MIN_BLOCK = 625;  // frames per scheduled block (20 ms at 31250 Hz)

export class Sound {
  constructor(rate) {
    this.rate = rate;
    this.ctx = null;
    this.page = null;
    this.abort = null;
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
    this.stream();
  }

  stop() {
    if (!this.ctx) return;
    this.detach();
    this.ctx.close();
    this.ctx = null;
  }

  // The page's token for the board: the stream follows it.
  attach(page) {
    this.page = page;
    this.stream();
  }

  detach() {
    this.abort?.abort();
    this.abort = null;
    clearTimeout(this.flushTimer);
  }

  stream() {
    this.detach();
    if (!this.ctx || !this.page) return;
    this.pending = new Uint8Array(0);
    this.abort = new AbortController();
    this.pump(this.ctx, this.page, this.abort.signal).catch(() => {});
  }

  async pump(ctx, page, signal) {
    const res = await fetch(`/audio?page=${page}`, {signal, cache: 'no-store'});
    if (!res.ok || !res.body) throw new Error(`audio stream: ${res.status}`);
    const reader = res.body.getReader();
    for (;;) {
      const {value, done} = await reader.read();
      if (done || ctx !== this.ctx || signal.aborted) return;
      const joined = new Uint8Array(this.pending.length + value.length);
      joined.set(this.pending);
      joined.set(value, this.pending.length);
      this.pending = joined;
      clearTimeout(this.flushTimer);
      if (this.pending.length >= 4 * MIN_BLOCK) this.flush();
      // The tail of a sound comes in a short last block: play it too.
      else
        this.flushTimer = setTimeout(() => this.flush(), 40);
    }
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
