// Sessions of the browser board in Debian's Chromium (headless), driven by
// Playwright: a recorded session replayed by vboard --script, and a page
// that outlives its board and gets it back.
//
//   node browser_session.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
//
// Chromium: $CHROMIUM, else `chromium` on PATH (Debian package chromium).
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {check, fail, runBrowserTests, startBoard, stopBoard, until} from './lib.mjs';

await runBrowserTests('browser_session', process.argv.slice(2), (b) => {
  const {page} = b;
  return [
    [
      'the page live',
      async () => {
        await b.show();
      }
    ],

    [
      'a recorded session replays with vboard --script to the same console text',
      async () => {
        // Record asks before it power-cycles the board.
        page.once('dialog', (d) => d.accept());
        await page.click('#record');
        await until('recording from power-on', async () => {
          const s = (await b.state()).status;
          return s.recording && s.t < 5 && s;
        });
        await b.waitConsole('  - Dia: ');
        await b.answerDate();
        for (const k of ['A', '3', 'E', '3'])
          await b.clickKey(k);
        await page.fill('#input', 'hola');
        await page.press('#input', 'Enter');
        await b.emulated(0.5);
        // The script, the final panel it compares with, the pytest test.
        const got = [];
        const all = new Promise((resolve) => page.on('download', (d) => {
          got.push(d);
          if (got.length === 3) resolve();
        }));
        await page.click('#record');
        await all;
        page.removeAllListeners('download');
        for (const d of got) await d.saveAs(path.join(b.userData, d.suggestedFilename()));
        const script = path.join(b.userData, 'session.vbs');
        await until('the recording to end', async () => !(await b.state()).status.recording);
        const shown = await page.evaluate(() => window.vboard.consoleOutput());
        const text = fs.readFileSync(script, 'utf8');
        check(/^key A down$/m.test(text) && /^type "/m.test(text), `the script:\n${text}`);
        const r = spawnSync(b.argv[0], [...b.argv.slice(1), '--script', script], {encoding: 'latin1'});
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
      'back 1 s: the page shows the board a second before, and it runs on to the same state again',
      async () => {
        // What the page shows, once it shows the board as the board is: the
        // panel as GET /panel.png has it, the time, the digit, the LEDs.
        const shown = async (what) => {
          await until(what, async () => {
            const s = await b.state();
            return page.evaluate(async (st) => {
              const canvas = document.querySelector('#panel');
              const img = await createImageBitmap(await (await fetch('/panel.png')).blob());
              const c = new OffscreenCanvas(canvas.width, canvas.height).getContext('2d');
              c.drawImage(img, 0, 0);
              const want = c.getImageData(0, 0, canvas.width, canvas.height).data;
              const have = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
              const leds = ['#led-left', '#led-right'].map((q) => document.querySelector(q).classList.contains('on'));
              return st.status.paused && want.every((v, i) => v === have[i]) &&
                  document.querySelector('#time').textContent === st.status.t.toFixed(3) &&
                  document.querySelector('#digit').dataset.segs === String(st.status.segs) &&
                  leds.join() === st.status.leds.join();
            }, s);
          });
          return page.evaluate(() => ({
            t: document.querySelector('#time').textContent,
            panel: document.querySelector('#panel').toDataURL(),
            digit: document.querySelector('#digit').dataset.segs,
            leds: ['#led-left', '#led-right'].map((q) => document.querySelector(q).classList.contains('on')).join(),
            console: document.querySelector('#console').textContent,
          }));
        };
        const same = (x, y, what) => {
          for (const k of Object.keys(x)) check(x[k] === y[k], `${what}: ${k} ${String(y[k]).slice(-80)} not ${String(x[k]).slice(-80)}`);
        };
        // The call the session made (its announcement, its pause) over, the
        // main loop is back to the keypad.
        await page.click('.speed[data-x="max"]');
        await b.emulated(5);
        await page.click('#pause');
        await page.click('.speed[data-x="1"]');
        // Stepped to just after a tick of the clock: the next one, a second
        // later, is drawn well within the second stepped below.
        const v = (await until('paused', async () => {
          const s = await b.state();
          return s.status.paused && s;
        })).panel_version;
        const tick = await until('a tick', async () => {
          const s = await b.state();
          if (s.panel_version !== v) return s;
          if (s.status.paused) await page.click('.step[data-ms="100"]');
          return false;
        });
        await page.click('.step[data-ms="100"]');
        await until('100 ms on', async () => {
          const s = (await b.state()).status;
          return s.paused && s.t >= tick.status.t + 0.0999;
        });
        const before = await shown('paused');
        // E pressed on the paused board, then a second: the customers'
        // LEDs, the digit, a log line, the clock.
        const {x, y} = await b.keyCentre('E');
        await page.mouse.move(x, y);
        await page.mouse.down();
        await until('E held', async () => ((await b.state()).status.keys & (1 << 14)) !== 0);
        await page.mouse.up();
        await page.click('.step[data-ms="1000"]');
        const after = await until('the step', async () => {
          const s = (await b.state()).status;
          return s.t.toFixed(3) === (Number(before.t) + 1).toFixed(3) && s.paused;
        }).then(() => shown('the step shown'));
        for (const k of Object.keys(before))
          if (k !== 't') check(before[k] !== after[k], `the ${k} did not change in the second`);
        await page.click('.back[data-ms="1000"]');
        same(before, await shown('a second back'), 'a second back');
        check(await page.locator('#back-note').isHidden(), 'a note on a back within the history');
        await page.click('.step[data-ms="1000"]');
        same(after, await shown('the second again'), 'the second again');
        await page.click('#pause');
        await until('running again', async () => !(await b.state()).status.paused);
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
        let other = await startBoard(b.argv, ['--port', String(port), '--seconds', '600']);
        const p2 = await b.context.newPage();
        try {
          await p2.goto(other.url);
          await until('live', async () => (await p2.locator('#link').textContent()) === 'live');
          await p2.click('#sound');
          const played = async () => Number(await p2.locator('#sound').getAttribute('data-played') || 0);
          await until('sound', async () => (await played()) > 10000);
          // When the page showed it, by its own clock: how long the test
          // takes to look is not the page's.
          await p2.evaluate(() => {
            const overlay = document.querySelector('#overlay');
            new MutationObserver(() => {
              if (!overlay.hidden) window.overlayShownAt ??= Date.now();
            }).observe(overlay, {attributes: true, attributeFilter: ['hidden']});
          });
          await stopBoard(other);
          const t0 = Date.now();
          await p2.waitForFunction(() => window.overlayShownAt, null, {timeout: 20000});
          const took = (await p2.evaluate(() => window.overlayShownAt)) - t0;
          check(took <= 2000, `the overlay came ${took} ms after the board ended`);
          check(await p2.locator('#overlay').isVisible(), 'the overlay is not shown');
          check(await p2.locator('#reset').isDisabled(), 'the controls stay enabled without the board');
          check((await p2.locator('#link').textContent()) === 'not connected', 'the badge');
          other = await startBoard(b.argv, ['--port', String(port), '--seconds', '600']);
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
  ];
});
