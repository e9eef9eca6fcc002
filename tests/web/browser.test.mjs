// The browser board in Debian's Chromium (headless), driven by Playwright:
// the page answers the date dialogue, takes keypad clicks and keys, and
// shows the console, the digit, the LEDs and the panel as the board has them.
//
//   node browser.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
//
// Chromium: $CHROMIUM, else `chromium` on PATH (Debian package chromium).
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {
  check, fail, findChromium, playwright, runTests, startBoard, stopBoard, until
} from './lib.mjs';

const chromium = await playwright();

const argv = process.argv.slice(2);
check(argv.length > 0, 'usage: browser.test.mjs VBOARD [vboard options]');

const board = await startBoard(argv, ['--port', '0', '--seconds', '7200']);
const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'vboard-chromium-'));
const context = await chromium.launchPersistentContext(userData, {
  executablePath: await findChromium(),
  headless: true,
  // Chromium does not start as root with its sandbox on.
  chromiumSandbox: process.getuid?.() !== 0,
  args: [
    '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--force-color-profile=srgb'
  ],
  viewport: {width: 1400, height: 1000},
  hasTouch: true,
  acceptDownloads: true,
  deviceScaleFactor: 1,
});
const page = context.pages()[0] ?? (await context.newPage());
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));

const paneText = () => page.locator('#console').textContent();
const waitConsole = (text, timeout) =>
    until(`"${text}" in the console pane`, async () => (await paneText()).includes(text), timeout);
// The panel as the page draws it, in grey levels.
const canvasLevels = () => page.evaluate(() => {
  const c = document.querySelector('#panel');
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const out = new Array(c.width * c.height);
  for (let i = 0; i < out.length; i++) out[i] = Math.round((255 - d[4 * i]) / 17);
  return out;
});
const differing = (a, b) => a.reduce((n, v, i) => n + (v !== b[i]), 0);

// Compares a screenshot of the panel element with the board's /panel.png:
// each panel pixel sampled at its centre in the (scaled) screenshot.
async function compareWithBoard() {
  const get = async () => Buffer.from(await (await fetch(`${board.url}/panel.png`)).arrayBuffer());
  for (let attempt = 0; attempt < 20; attempt++) {
    const before = await get();
    const panelEl = page.locator('#panel');
    const box = await panelEl.boundingBox();
    const shot = await panelEl.screenshot();
    const after = await get();
    // The clock redraws every second: compare only a still panel.
    if (!before.equals(after)) continue;
    const r = await page.evaluate(async ([png, shotPng, box]) => {
      const levels = async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        return {w: img.width, h: img.height, d: g.getImageData(0, 0, img.width, img.height).data};
      };
      const ref = await levels(png), got = await levels(shotPng);
      let bad = 0, first = null;
      for (let y = 0; y < ref.h; y++) {
        for (let x = 0; x < ref.w; x++) {
          // The shot covers whole device pixels around a box that may
          // start part-way into one.
          const sx = Math.floor(box.x - Math.floor(box.x) + ((x + 0.5) * box.width) / ref.w);
          const sy = Math.floor(box.y - Math.floor(box.y) + ((y + 0.5) * box.height) / ref.h);
          const want = Math.round((255 - ref.d[4 * (y * ref.w + x)]) / 17);
          const have = Math.round((255 - got.d[4 * (sy * got.w + sx)]) / 17);
          if (want !== have) {
            bad++;
            first ??= {x, y, want, have};
          }
        }
      }
      return {bad, first, ref: [ref.w, ref.h], got: [got.w, got.h], box};
    }, [before.toString('base64'), shot.toString('base64'), box]);
    check(r.ref[0] === 320 && r.ref[1] === 240, `/panel.png is ${r.ref}`);
    if (r.bad === 0) return r;
    if (attempt === 19)
      fail(`${r.bad} panel pixels differ, first ${JSON.stringify(r.first)} (screenshot ${
          r.got} of ${JSON.stringify(r.box)})`);
  }
  fail('the panel never stood still long enough to compare');
}

const digitSegs = async () => Number(await page.locator('#digit').getAttribute('data-segs'));
// Lit segments of a digit: bit n is segment "abcdefg"[n].
const SEGS = {
  3: 0b1001111,
  A: 0b1110111,
  C: 0b0111001,
  E: 0b1111001
};
// Waits `s` seconds of the board's own time, however fast the host runs it.
async function emulated(s, every = 50) {
  const now = async () => (await boardState()).status.t;
  const from = await now();
  await until(`${s} s of emulated time`, async () => (await now()) >= from + s, 20000, every);
}
async function boardState() {
  return (await fetch(`${board.url}/state`)).json();
}
// A click as a person makes it: held until the board echoes the key on the
// digit, and the next one not before the firmware listens again (it ignores
// the keypad for 100 ms after a release, as the real board does).
async function clickKey(k) {
  const box = await page.locator(`.key[data-key="${parseInt(k, 16)}"]`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await until(`${k} on the digit`, async () => (await digitSegs()) === SEGS[k]);
  await page.mouse.up();
  await emulated(0.4);
}

try {
  await runTests('browser', [
    [
      'the page shows the board live',
      async () => {
        await page.goto(board.url);
        await until(
            'the live badge', async () => (await page.locator('#link').textContent()) === 'live');
        await waitConsole('Introduzca fecha');
        await waitConsole('  - Dia: ');
        const keys = await page.locator('.key').allTextContents();
        check(keys.join('') === '0123456789ABCDEF', `keypad order ${keys}`);
        const absent = await page.locator('.part.absent').count();
        check(absent === 0, `${absent} parts shown as absent`);
        check(
            !(await page.locator('.lcd').getAttribute('class')).includes('off'),
            'the panel shows as off');
      }
    ],

    [
      'the date button answers the dialogue',
      async () => {
        const frames = Number(await page.locator('#panel').getAttribute('data-frames'));
        await page.click('#date');
        await waitConsole('  - Segundo: ');
        // The clock appears with the first tick, after the keypad is armed.
        await until(
            'the clock on the panel',
            async () =>
                Number(await page.locator('#panel').getAttribute('data-frames')) > frames + 1);
      }
    ],

    [
      'E, then A and 3 by clicks: a call to checkout 3',
      async () => {
        await clickKey('E');
        await waitConsole(' Al menos hay un cliente esperando');
        await until('both LEDs on', async () => (await page.locator('.led.on').count()) === 2);
        const idle = await canvasLevels();
        await clickKey('A');
        await clickKey('3');
        await waitConsole(' Abre la caja numero 3');
        const lit = await page.locator('#digit .seg.on')
                        .evaluateAll((els) => els.map((e) => e.dataset.seg).join(''));
        check(lit === 'abcdg', `lit segments ${lit}`);
        await waitConsole('pase a la caja  numero 3');
        // Checkout 3's picture replaces the empty-queue one: far more than the
        // clock's digits change.
        await until('the call picture', async () => differing(idle, await canvasLevels()) > 5000);
      }
    ],

    [
      'the panel element matches the board\'s own PNG',
      async () => {
        await compareWithBoard();
      }
    ],

    [
      'keys on the keyboard while the board has focus',
      async () => {
        await page.focus('#board');
        await page.keyboard.down('c');
        await until('C on the digit', async () => (await digitSegs()) === SEGS.C);
        await page.keyboard.up('c');
        await emulated(0.4);
        await page.keyboard.press('3');
        await waitConsole(' Cierra la caja numero 3');
      }
    ],

    [
      'a line typed in the console input reaches UART0',
      async () => {
        // The main loop reads no lines: what is typed waits in the receiver,
        // so the check is that the board took it, not what it made of it.
        const applied = async () => (await (await fetch(`${board.url}/state`)).json()).applied;
        const before = await applied();
        await page.fill('#input', '42');
        await page.press('#input', 'Enter');
        await until('the line to be taken', async () => (await applied()) > before);
        await until(
            'the line shown as typed',
            async () => (await page.locator('#console .typed').last().textContent()) === '42\n');
      }
    ],

    [
      '200 zero-length clicks and 200 taps, each logged once, none held after',
      async () => {
        // At ten times real time, through the page's own speed control.
        await page.click('.speed[data-x="10"]');
        await until('10x', async () => (await boardState()).status.speed === 10);
        // Every digit (all checkouts closed) and E log one line each.
        const keys = '0123456789E';
        const boxes = {};
        for (const k of keys)
          boxes[k] = await page.locator(`.key[data-key="${parseInt(k, 16)}"]`).boundingBox();
        let seed = 12345;
        const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
        const lines = async () => (await page.evaluate(() => window.vboard.consoleOutput())).split('\n(').slice(1);
        const before = (await lines()).length;
        const pressed = [];
        for (let i = 0; i < 400; i++) {
          const k = keys[Math.floor(random() * keys.length)];
          const b = boxes[k];
          const x = b.x + b.width / 2, y = b.y + b.height / 2;
          if (i < 200) {
            await page.mouse.move(x, y);
            await page.mouse.down();
            await page.mouse.up();
          } else {
            await page.touchscreen.tap(x, y);
          }
          pressed.push(k);
          await until(`the log line of press ${i + 1} (${k})`,
                      async () => (await lines()).length >= before + i + 1, 10000, 10);
          // The firmware listens again 100 ms after a release.
          await emulated(0.16, 10);
        }
        await emulated(0.5);
        const got = (await lines()).slice(before);
        check(got.length === 400, `${got.length} log lines for 400 presses`);
        got.forEach((line, i) => {
          const want = pressed[i] === 'E' ? /clientes? esperando/ : /Esa caja no esta abierta/;
          check(want.test(line), `press ${i + 1} (${pressed[i]}) logged ${JSON.stringify(line)}`);
        });
        const s = await boardState();
        check(s.status.keys === 0, `keys held at the end: ${s.status.keys.toString(2)}`);
        check((await page.locator('.key.held').count()) === 0, 'the page shows keys held');
        await page.click('.speed[data-x="1"]');
      }
    ],

    [
      'a key held while the page reloads is let go on the board',
      async () => {
        const box = await page.locator('.key[data-key="7"]').boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await until('7 held on the board', async () => (await boardState()).status.keys === 1 << 7);
        await until('7 shown held', async () => (await page.locator('.key[data-key="7"].held').count()) === 1);
        await page.reload();
        await until('7 let go', async () => (await boardState()).status.keys === 0, 3000);
        await page.mouse.up();
        await until('live again', async () => (await page.locator('#link').textContent()) === 'live');
      }
    ],

    [
      'pause stops emulated time, a step runs it, resume continues it',
      async () => {
        const shown = async () => Number(await page.locator('#time').textContent());
        await page.click('#pause');
        await until('paused', async () => (await boardState()).status.paused);
        const t0 = (await boardState()).status.t;
        await new Promise((r) => setTimeout(r, 500));
        check((await boardState()).status.t === t0, 'emulated time moved while paused');
        check((await page.locator('#pause').textContent()) === 'Resume', 'the pause button');
        await page.click('.step[data-ms="100"]');
        await until('the step', async () => Math.abs((await boardState()).status.t - t0 - 0.1) < 1e-6);
        await until('the step shown', async () => Math.abs((await shown()) - t0 - 0.1) < 0.0015);
        await page.click('#pause');
        await until('running again', async () => (await boardState()).status.t > t0 + 0.5);
        check((await page.locator('#pause').textContent()) === 'Pause', 'the pause button again');
      }
    ],

    [
      'reset starts the firmware again',
      async () => {
        await page.click('#reset');
        await until(
            'a second start-up report',
            async () => (await paneText()).split('Introduzca fecha').length === 3);
      }
    ],

    [
      'the sound plays after a click',
      async () => {
        await page.click('#sound');
        check(
            (await page.locator('#sound').getAttribute('aria-pressed')) === 'true',
            'sound button state');
        // The tune loops from start-up: a second of it scheduled on WebAudio.
        await until(
            'a second of sound',
            async () => Number(await page.locator('#sound').getAttribute('data-played')) > 31250);
        await page.click('#sound');
        check((await page.locator('#sound').textContent()) === 'Sound: off', 'sound off again');
      }
    ],

    [
      'a recorded session replays with vboard --script to the same console text',
      async () => {
        await page.click('#record');
        await until('recording from power-on', async () => {
          const s = (await boardState()).status;
          return s.recording && s.t < 5 && s;
        });
        await waitConsole('  - Dia: ');
        await page.click('#date');
        await waitConsole('  - Segundo: ');
        await emulated(1.2);
        for (const k of ['A', '3', 'E', '3'])
          await clickKey(k);
        await page.fill('#input', 'hola');
        await page.press('#input', 'Enter');
        await emulated(0.5);
        const downloaded = page.waitForEvent('download');
        await page.click('#record');
        const script = path.join(userData, 'session.vbs');
        await (await downloaded).saveAs(script);
        await until('the recording to end', async () => !(await boardState()).status.recording);
        const shown = await page.evaluate(() => window.vboard.consoleOutput());
        const text = fs.readFileSync(script, 'utf8');
        check(/^key A down$/m.test(text) && /^type "/m.test(text), `the script:\n${text}`);
        const r = spawnSync(argv[0], [...argv.slice(1), '--script', script], {encoding: 'latin1'});
        check(r.status === 0, `vboard --script ended ${r.status}:\n${r.stderr}`);
        // Everything shown before the recording stopped, byte for byte.
        const replayed = r.stdout.slice(0, shown.length);
        if (replayed !== shown) {
          let i = 0;
          while (replayed[i] === shown[i]) i++;
          fail(`the replay differs at byte ${i}: ${JSON.stringify(replayed.slice(i, i + 60))} ` +
               `vs ${JSON.stringify(shown.slice(i, i + 60))}`);
        }
        check(shown.includes('Abre la caja numero 3'), 'the session opened checkout 3');
      }
    ],

    [
      'shortcuts work after clicking each top-bar button',
      async () => {
        const buttons = await page.locator('.bar button').evaluateAll((els) => els.map((e) => e.id || `${e.className}:${e.textContent}`));
        check(buttons.length >= 14, `${buttons.length} top-bar buttons`);
        const n = await page.locator('.bar button').count();
        for (let i = 0; i < n; i++) {
          const b = page.locator('.bar button').nth(i);
          await b.click();
          // Held on the board while the key is down on the keyboard.
          await page.keyboard.down('5');
          await until(`5 held after ${buttons[i]}`, async () => ((await boardState()).status.keys & (1 << 5)) !== 0, 3000);
          await page.keyboard.up('5');
          // A release takes effect in emulated time: paused, a step (S) runs it.
          if ((await boardState()).status.paused) await page.keyboard.press('s');
          await until(`5 let go after ${buttons[i]}`, async () => (await boardState()).status.keys === 0, 3000);
        }
        // Leave it running at real time, not recording.
        const s = (await boardState()).status;
        if (s.recording) await page.click('#record');
        if (s.paused) await page.click('#pause');
        await page.click('.speed[data-x="1"]');
        check(await page.locator('#legend').isVisible(), 'the shortcut legend');
      }
    ],

    [
      'the overlay comes within 2 s of the board stopping and goes when it returns, sound and all',
      async () => {
        const port = await new Promise((resolve) => {
          const srv = net.createServer().listen(0, '127.0.0.1', () => {
            const p = srv.address().port;
            srv.close(() => resolve(p));
          });
        });
        let other = await startBoard(argv, ['--port', String(port), '--seconds', '600']);
        const p2 = await context.newPage();
        try {
          await p2.goto(other.url);
          await until('live', async () => (await p2.locator('#link').textContent()) === 'live');
          await p2.click('#sound');
          const played = async () => Number(await p2.locator('#sound').getAttribute('data-played') || 0);
          await until('sound', async () => (await played()) > 10000);
          await stopBoard(other);
          const t0 = Date.now();
          await until('the overlay', async () => await p2.locator('#overlay').isVisible(), 2000, 20);
          const took = Date.now() - t0;
          check(took <= 2000, `the overlay came after ${took} ms`);
          check(await p2.locator('#reset').isDisabled(), 'the controls stay enabled without the board');
          check((await p2.locator('#link').textContent()) === 'not connected', 'the badge');
          other = await startBoard(argv, ['--port', String(port), '--seconds', '600']);
          await until('the overlay to go', async () => !(await p2.locator('#overlay').isVisible()), 10000);
          check(!(await p2.locator('#reset').isDisabled()), 'the controls after reconnecting');
          check((await p2.locator('#sound').textContent()) === 'Sound: on', 'the sound button');
          const from = await played();
          await until('the sound playing again', async () => (await played()) > from + 20000, 10000);
        } finally {
          await p2.close();
          await stopBoard(other);
        }
      }
    ],

    [
      'Screenshot and Save log download the panel and the console',
      async () => {
        for (const [button, check1] of [
               ['#shot', (b) => b.subarray(1, 4).toString() === 'PNG' && b.readUInt32BE(16) === 320 &&
                    b.readUInt32BE(20) === 240],
               ['#savelog', (b) => b.toString('latin1').includes('Introduzca fecha')],
             ]) {
          const downloaded = page.waitForEvent('download');
          await page.click(button);
          const file = path.join(userData, 'download.bin');
          await (await downloaded).saveAs(file);
          check(check1(fs.readFileSync(file)), `what ${button} downloaded`);
        }
      }
    ],

    [
      'layout: the console beside the board from 1300 px, the panel at whole scales, no sideways scroll',
      async () => {
        const cases = [
          // [width, height, console beside the board]
          [1366, 768, true], [1920, 1080, true], [1200, 900, false], [390, 844, false]
        ];
        if (await page.locator('#howto').isVisible()) await page.click('#help');
        for (const [width, height, beside] of cases) {
          await page.setViewportSize({width, height});
          await page.waitForTimeout(100);
          const r = await page.evaluate(() => {
            const box = (sel) => document.querySelector(sel).getBoundingClientRect();
            return {
              board: box('#board').toJSON(), console: box('.console').toJSON(),
              panel: box('#panel').width, scroll: document.documentElement.scrollWidth,
            };
          });
          const side = r.console.left >= r.board.right - 1 && r.console.top < r.board.bottom;
          check(side === beside, `${width}x${height}: console beside the board ${side}`);
          check(r.panel % 320 === 0, `${width}x${height}: panel ${r.panel} px wide`);
          check(r.scroll <= width, `${width}x${height}: ${r.scroll} px wide page`);
          if (width === 1366)
            check(r.board.bottom <= height, `${width}x${height}: the board ends at ${r.board.bottom}`);
        }
        await page.setViewportSize({width: 1400, height: 1000});
      }
    ],

    [
      'no script errors',
      async () => {
        check(errors.length === 0, errors.join('\n'));
      }
    ],
  ]);
} finally {
  await context.close();
  const r = await stopBoard(board);
  if (r.code !== 0) {
    console.log(`vboard ended with ${JSON.stringify(r)}:\n${board.stderr}`);
    process.exitCode = 1;
  }
  fs.rmSync(userData, {recursive: true, force: true});
}
