// Shared by the browser board tests: starting vboard, small checks, and a
// board with its page in Chromium.
import {spawn} from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export function fail(msg) {
  throw new Error(msg);
}

export function check(cond, msg) {
  if (!cond) fail(msg);
}

// Starts `vboard ...args` with stdin a pipe (not a terminal) and resolves
// once it printed the board's address. Rejects with its stderr if it ends
// first.
export function startBoard(argv, extra = []) {
  const [exe, ...rest] = argv;
  const child = spawn(exe, [...rest, ...extra], {stdio: ['pipe', 'pipe', 'pipe']});
  const board = {child, stdout: '', stderr: '', url: null, exited: null, watchers: new Set()};
  child.stdout.on('data', (d) => {
    board.stdout += d.toString('latin1');
    for (const w of board.watchers) w();
  });
  board.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      board.exited = {code, signal};
      for (const w of board.watchers) w();
      resolve(board.exited);
    });
  });
  return new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      board.stderr += d.toString();
      const m = board.stderr.match(/the board is at (http:\/\/\S+?)\/?\s/);
      if (m && !board.url) {
        board.url = m[1];
        resolve(board);
      }
    });
    board.done.then(({code, signal}) => {
      if (!board.url)
        reject(new Error(`vboard ended (${code ?? signal}) before serving:\n${board.stderr}`));
    });
  });
}

// Resolves with the board's standard output (UART0) as soon as `ok(stdout)`
// holds; fails with `what` after `timeout` ms or when the board ends first.
export function waitOutput(board, what, ok, timeout = 20000) {
  return new Promise((resolve, reject) => {
    const done = (err) => {
      clearTimeout(timer);
      board.watchers.delete(look);
      err ? reject(new Error(`${err} waiting for ${what}`)) : resolve(board.stdout);
    };
    const look = () => {
      if (ok(board.stdout)) done();
      else if (board.exited) done(`the board ended (${JSON.stringify(board.exited)})`);
    };
    const timer = setTimeout(() => done('timed out'), timeout);
    board.watchers.add(look);
    look();
  });
}

// Ends the board as Ctrl-C or a service manager would.
export async function stopBoard(board) {
  if (!board || board.exited) return board?.exited;
  board.child.kill('SIGTERM');
  const timer = setTimeout(() => board.child.kill('SIGKILL'), 10000);
  const r = await board.done;
  clearTimeout(timer);
  return r;
}

// Polls `fn` until it returns a truthy value; fails with `what` after
// `timeout` ms. The board runs in real time, so this is how long a step may
// take at most, not how long it should.
export async function until(what, fn, timeout = 20000, every = 20) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// Runs the cases in turn, each with the seconds it took.
export async function runTests(name, tests) {
  let failed = 0;
  for (const [title, fn] of tests) {
    const t0 = performance.now();
    const took = () => `(${((performance.now() - t0) / 1000).toFixed(1)} s)`;
    try {
      await fn();
      console.log(`ok   ${name}: ${title} ${took()}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${title} ${took()}\n     ${
          String(e.stack || e).replace(/\n/g, '\n     ')}`);
    }
  }
  console.log(failed ? `${failed} of ${tests.length} failed` : `all ${tests.length} passed`);
  process.exitCode = failed ? 1 : 0;
}

// Playwright and axe-core (installed into node_modules here by `npm ci` when
// missing) and Debian's Chromium: $CHROMIUM, else `chromium` on PATH.
export async function playwright() {
  const {spawnSync} = await import('node:child_process');
  const here = path.dirname(fileURLToPath(import.meta.url));
  if (!['playwright-core', 'axe-core'].every((m) => fs.existsSync(path.join(here, 'node_modules', m)))) {
    const r = spawnSync('npm', ['ci', '--no-audit', '--no-fund'], {cwd: here, stdio: 'inherit'});
    check(
        r.status === 0, `npm ci in ${here} failed: install node and npm, and reach the npm registry`);
  }
  return (await import('playwright-core')).chromium;
}

export async function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
      }
    }
  }
  fail('Chromium not found: install the Debian package chromium, or set CHROMIUM to its path');
}

// Headless Chromium without its background traffic, in plain sRGB.
export const CHROMIUM_ARGS = [
  '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--force-color-profile=srgb'
];

// --- A board and its page in Chromium, for the browser tests ---

// Lit segments of the digit: bit n is segment "abcdefg"[n].
export const SEGS = {
  3: 0b1001111,
  A: 0b1110111,
  C: 0b0111001,
  E: 0b1111001
};

export class BrowserBoard {
  // vboard `argv` on a free port, and one page of Chromium's (headless, with
  // touch) that has not opened it yet.
  static async open(argv, extra = ['--seconds', '7200']) {
    const chromium = await playwright();
    const board = await startBoard(argv, ['--port', '0', ...extra]);
    const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'vboard-chromium-'));
    const context = await chromium.launchPersistentContext(userData, {
      executablePath: await findChromium(),
      headless: true,
      // Chromium does not start as root with its sandbox on.
      chromiumSandbox: process.getuid?.() !== 0,
      args: CHROMIUM_ARGS,
      viewport: {width: 1400, height: 1000},
      hasTouch: true,
      acceptDownloads: true,
      deviceScaleFactor: 1,
    });
    const page = context.pages()[0] ?? (await context.newPage());
    return new BrowserBoard(argv, board, context, page, userData);
  }

  constructor(argv, board, context, page, userData) {
    Object.assign(this, {argv, board, context, page, userData, errors: []});
    page.on('pageerror', (e) => this.errors.push(String(e)));
  }

  async close() {
    this.agent?.destroy();
    await this.context.close();
    const r = await stopBoard(this.board);
    if (r.code !== 0) {
      console.log(`vboard ended with ${JSON.stringify(r)}:\n${this.board.stderr}`);
      process.exitCode = 1;
    }
    fs.rmSync(this.userData, {recursive: true, force: true});
  }

  // GET /state: the board as it is now. On a kept-alive connection through
  // node's http, a third of fetch's CPU time: the presses ask it often.
  state() {
    this.agent ??= new http.Agent({keepAlive: true, maxSockets: 1});
    return new Promise((resolve, reject) => {
      http.get(`${this.board.url}/state`, {agent: this.agent}, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (body += d));
        res.on('end', () => {
          try {
            resolve(JSON.parse(body));
          } catch (e) {
            reject(new Error(`GET /state: ${res.statusCode} ${body}`));
          }
        });
      }).on('error', reject);
    });
  }

  // Waits `s` seconds of the board's own time, however fast the host runs it.
  async emulated(s, every = 20) {
    const now = async () => (await this.state()).status.t;
    const from = await now();
    await until(`${s} s of emulated time`, async () => (await now()) >= from + s, 20000, every);
  }

  // After a press: until the board let go of every key and the firmware
  // listens again (it ignores the keypad for 100 ms after a release, as the
  // real board does).
  async listening(what = 'the keys') {
    const up = await until(`${what} let go`, async () => {
      const s = (await this.state()).status;
      return s.keys === 0 && s;
    }, 10000, 2);
    const end = Date.now() + 10000;
    for (;;) {
      const s = (await this.state()).status;
      if (s.t >= up.t + 0.12) return;
      if (Date.now() > end) fail(`timed out waiting for the keypad to listen after ${what}`);
      // As long as that takes at the asked speed (at least a few ms).
      const ms = s.speed ? ((up.t + 0.12 - s.t) * 1000) / s.speed : 0;
      await new Promise((r) => setTimeout(r, Math.max(2, ms)));
    }
  }

  paneText() {
    return this.page.locator('#console').textContent();
  }

  waitConsole(text, timeout) {
    return until(`"${text}" in the console pane`,
                 async () => (await this.paneText()).includes(text), timeout, 20);
  }

  async digitSegs() {
    return Number(await this.page.locator('#digit').getAttribute('data-segs'));
  }

  async keyCentre(k) {
    const box = await this.page.locator(`.key[data-key="${parseInt(k, 16)}"]`).boundingBox();
    return {x: box.x + box.width / 2, y: box.y + box.height / 2};
  }

  // A click as a person makes it: held until the board echoes the key on
  // the digit, and the next one not before the firmware listens again.
  async clickKey(k) {
    const {x, y} = await this.keyCentre(k);
    await this.page.mouse.move(x, y);
    await this.page.mouse.down();
    await until(`${k} on the digit`, async () => (await this.digitSegs()) === SEGS[k], 20000, 10);
    await this.page.mouse.up();
    await this.listening(k);
  }

  // The page opened and live, the date dialogue asking for the day.
  async show() {
    await this.page.goto(this.board.url);
    await until(
        'the live badge', async () => (await this.page.locator('#link').textContent()) === 'live');
    await this.waitConsole('Introduzca fecha');
    await this.waitConsole('  - Dia: ');
  }

  // The date button answers the dialogue. Nothing is drawn while it asks:
  // the next picture is the clock's first tick, and the keypad is armed by
  // then (the page may still be drawing what came before).
  async answerDate() {
    const frames = async () => Number(await this.page.locator('#panel').getAttribute('data-frames'));
    await this.page.click('#date');
    await this.waitConsole('  - Segundo: ');
    const v = (await this.state()).panel_version;
    const shown = await frames();
    await until('the clock', async () => (await this.state()).panel_version > v);
    await until('the clock on the page', async () => (await frames()) > shown);
  }
}

// The cases `cases(b)` on a board of their own and its page, then a check
// that the page raised no script error.
export async function runBrowserTests(name, argv, cases) {
  check(argv.length > 0, `usage: ${name} VBOARD [vboard options]`);
  const b = await BrowserBoard.open(argv);
  try {
    await runTests(name, [
      ...cases(b),
      ['no script errors', async () => check(b.errors.length === 0, b.errors.join('\n'))],
    ]);
  } finally {
    await b.close();
  }
}

// --- A page's WebSocket without a browser ---

// A client of /ws as small as the tests need (RFC 6455: masked frames out,
// text, binary, ping and close in). `open()` resolves once the board
// answered the upgrade: with the page when it is 101, else with the status.
export class PageSocket {
  static open(url, {host, origin} = {}) {
    const u = new URL(url);
    return new Promise((resolve, reject) => {
      const s = net.connect(Number(u.port), u.hostname.replace(/^\[(.*)\]$/, '$1'));
      const key = crypto.randomBytes(16).toString('base64');
      let head = `GET /ws HTTP/1.1\r\nHost: ${host ?? u.host}\r\nUpgrade: websocket\r\n` +
          `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n`;
      if (origin !== null) head += `Origin: ${origin ?? `http://${host ?? u.host}`}\r\n`;
      s.write(head + '\r\n');
      let buf = Buffer.alloc(0);
      const onData = (d) => {
        buf = Buffer.concat([buf, d]);
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        s.off('data', onData);
        const status = Number(buf.toString('latin1', 0, end).match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 0);
        if (status !== 101) {
          s.destroy();
          return resolve({status});
        }
        resolve(new PageSocket(s, buf.subarray(end + 4)));
      };
      s.on('data', onData);
      s.on('error', reject);
    });
  }

  constructor(sock, rest) {
    Object.assign(this, {sock, status: 101, buf: Buffer.alloc(0), frag: [], events: [], binary: [],
                         closed: null, watchers: new Set()});
    sock.on('data', (d) => this.feed(d));
    sock.on('close', () => {
      this.closed ??= {code: 1006};
      this.wake();
    });
    sock.on('error', () => {});
    if (rest.length) this.feed(rest);
  }

  wake() {
    for (const w of [...this.watchers]) w();
  }

  feed(d) {
    this.buf = Buffer.concat([this.buf, d]);
    for (;;) {
      const b = this.buf;
      if (b.length < 2) return;
      let len = b[1] & 0x7f, at = 2;
      if (len === 126) {
        if (b.length < 4) return;
        len = b.readUInt16BE(2);
        at = 4;
      } else if (len === 127) {
        if (b.length < 10) return;
        len = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b.length < at + len) return;
      const fin = b[0] & 0x80, op = b[0] & 0x0f, data = b.subarray(at, at + len);
      this.buf = b.subarray(at + len);
      if (op === 9) this.frame(10, data);
      else if (op === 8) {
        this.closed = {code: data.length >= 2 ? data.readUInt16BE(0) : 1005,
                       reason: data.subarray(2).toString()};
        this.sock.end();
        this.wake();
      } else if (op === 0 || op === 1 || op === 2) {
        if (op) this.fragOp = op;
        this.frag.push(Buffer.from(data));
        if (fin) {
          const whole = Buffer.concat(this.frag);
          this.frag = [];
          if (this.fragOp === 1) this.events.push(...JSON.parse(whole.toString('utf8')));
          else this.binary.push(whole);
          this.wake();
        }
      }
    }
  }

  frame(op, data) {
    const mask = crypto.randomBytes(4);
    const n = data.length;
    const head = n < 126 ? Buffer.from([0x80 | op, 0x80 | n]) :
                           Buffer.from([0x80 | op, 0x80 | 126, n >> 8, n & 0xff]);
    const body = Buffer.from(data);
    for (let i = 0; i < n; i++) body[i] ^= mask[i & 3];
    this.sock.write(Buffer.concat([head, mask, body]));
  }

  send(msg) {
    this.frame(1, Buffer.from(typeof msg === 'string' ? msg : JSON.stringify(msg)));
  }

  // Resolves with the first event (from now on, or kept since `from`) that
  // `ok` accepts; fails when the socket closes first or after `timeout` ms.
  next(what, ok, {from = this.events.length, timeout = 20000} = {}) {
    return new Promise((resolve, reject) => {
      let seen = from;
      const done = (err, v) => {
        clearTimeout(timer);
        this.watchers.delete(look);
        err ? reject(new Error(`${err} waiting for ${what}`)) : resolve(v);
      };
      const look = () => {
        for (; seen < this.events.length; seen++)
          if (ok(this.events[seen])) return done(null, this.events[seen]);
        if (this.closed) done(`the socket closed (${JSON.stringify(this.closed)})`);
      };
      const timer = setTimeout(() => done('timed out'), timeout);
      this.watchers.add(look);
      look();
    });
  }

  // Resolves with how the board closed the socket.
  whenClosed(timeout = 20000) {
    return new Promise((resolve, reject) => {
      const look = () => {
        if (!this.closed) return;
        clearTimeout(timer);
        this.watchers.delete(look);
        resolve(this.closed);
      };
      const timer = setTimeout(() => reject(new Error('timed out waiting for the close')), timeout);
      this.watchers.add(look);
      look();
    });
  }

  close() {
    this.sock.destroy();
  }
}
