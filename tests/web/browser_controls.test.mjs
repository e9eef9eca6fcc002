// The browser board's run controls in Debian's Chromium (headless), driven
// by Playwright: back to the start of the history, a key held across a
// reload, pause, step and resume, reset, power cycle, the sound, the
// keyboard shortcuts after each top-bar button, every control by the
// keyboard alone, the layout at common window sizes, and axe-core's
// accessibility rules.
//
//   node browser_controls.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
//
// Chromium: $CHROMIUM, else `chromium` on PATH (Debian package chromium).
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import {check, runBrowserTests, until} from './lib.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

await runBrowserTests('browser_controls', process.argv.slice(2), (b) => {
  const {page} = b;
  return [
    [
      'the page live',
      async () => {
        await b.show();
      }
    ],

    [
      'back while running pauses there; past the start it stops at the earliest instant, and says so',
      async () => {
        const note = page.locator('#back-note');
        await until('back to go to', async () => !(await page.locator('.back[data-ms="100"]').isDisabled()));
        const t0 = (await b.state()).status.t;
        await page.click('.back[data-ms="100"]');
        const s = await until('paused back', async () => {
          const s = (await b.state()).status;
          return s.paused && s;
        });
        check(s.t >= t0 - 0.1 - 1e-6, `100 ms back from ${t0} s or later went to ${s.t} s`);
        check(await note.isHidden(), 'a note on a back within the history');
        // Power-on, where the history starts, is a few seconds back.
        await until('the earliest instant', async () => {
          if (await note.isVisible()) return true;
          const back = page.locator('.back[data-ms="1000"]');
          if (!(await back.isDisabled())) await back.click();
          return false;
        });
        check(/^No more reverse-execution history: .*t = 0\.000 s$/.test(await note.textContent()),
              `the note: ${await note.textContent()}`);
        await until('0.000 shown', async () => (await page.locator('#time').textContent()) === '0.000');
        await until('nothing more to go back to', async () => {
          const ds = await page.locator('.back').evaluateAll((els) => els.map((e) => e.disabled));
          return ds.every((d) => d);
        });
        check(!(await page.locator('.step[data-ms="1"]').isDisabled()), 'step disabled at the earliest instant');
        await page.click('#pause');
        await until('running again', async () => !(await b.state()).status.paused);
        await until('the note gone', async () => await note.isHidden());
        await b.waitConsole('  - Dia: ');
      }
    ],

    [
      'axe-core finds no accessibility violations',
      async () => {
        await page.addScriptTag({path: axePath});
        const r = await page.evaluate(async () => (await window.axe.run(document)).violations.map(
            (v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
        check(r.length === 0, `violations:\n${r.join('\n')}`);
      }
    ],

    [
      'every control is reached by the keyboard alone, with a visible focus',
      async () => {
        await page.locator('body').evaluate((el) => el.focus());
        const want = await page.evaluate(() => [...document.querySelectorAll(
            'button:not(:disabled), input, #console, #board')].filter((e) => e.offsetParent).map((e) => e.id || e.dataset.key ||
            e.dataset.button || e.dataset.scale || e.dataset.ms || e.dataset.x || e.textContent));
        const reached = new Set();
        for (let i = 0; i < want.length + 5; i++) {
          await page.keyboard.press('Tab');
          const f = await page.evaluate(() => {
            const e = document.activeElement;
            if (e === document.body) return null;  // past the last control, before the first
            const st = getComputedStyle(e);
            return {
              name: e.id || e.dataset.key || e.dataset.button || e.dataset.scale || e.dataset.ms ||
                  e.dataset.x || e.textContent,
              ring: (st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) > 0) ||
                  st.boxShadow.includes('111, 179, 255'),
            };
          });
          if (!f) continue;
          check(f.ring, `${f.name} has no visible focus`);
          reached.add(f.name);
        }
        const missed = want.filter((n) => !reached.has(n));
        check(missed.length === 0, `never reached by Tab: ${missed}`);
        // A key held from the keyboard: Space down and up on the focused key.
        await page.focus('.key[data-key="5"]');
        await page.keyboard.down(' ');
        await until('5 held', async () => ((await b.state()).status.keys & (1 << 5)) !== 0);
        await page.keyboard.up(' ');
        await until('5 let go', async () => (await b.state()).status.keys === 0);
        // Esc closes How to use.
        await page.click('#help');
        check(await page.locator('#howto').isVisible(), 'How to use did not open');
        await page.keyboard.press('Escape');
        check(await page.locator('#howto').isHidden(), 'Esc left How to use open');
      }
    ],

    [
      'the layout at 1280x720 and other common sizes',
      async () => {
        for (const [w, h] of [[1280, 720], [1366, 768], [1920, 1080], [390, 844]]) {
          await page.setViewportSize({width: w, height: h});
          await page.evaluate(() => window.dispatchEvent(new Event('resize')));
          const m = await page.evaluate(() => {
            const box = (sel) => document.querySelector(sel).getBoundingClientRect();
            const pane = document.querySelector('#console');
            const probe = document.createElement('span');
            probe.textContent = '*'.repeat(43);
            pane.append(probe);
            const banner = probe.getBoundingClientRect().height;
            const line = parseFloat(getComputedStyle(pane).lineHeight);
            probe.remove();
            const canvas = box('#panel'), bezel = box('.bezel');
            return {
              overflow: document.documentElement.scrollWidth - window.innerWidth,
              input: box('#input').bottom, pane: box('#console'), bannerLines: Math.round(banner / line),
              centred: Math.abs(canvas.left + canvas.width / 2 - (bezel.left + bezel.width / 2)),
              tallest: Math.min(...[...document.querySelectorAll('.bar button, .zoom')]
                                         .filter((e) => e.offsetParent)
                                         .map((e) => e.getBoundingClientRect().height)),
              bar: box('.bar').height,
            };
          });
          const at = `${w}x${h}`;
          check(m.overflow <= 0, `${at}: ${m.overflow} px wider than the window`);
          check(m.bannerLines === 1, `${at}: the 43-column banner takes ${m.bannerLines} lines`);
          check(m.centred < 2, `${at}: the panel is ${m.centred} px off its bezel's centre`);
          if (w >= 1280) {
            // The console, where the date prompt waits, above the fold.
            check(m.input <= h && m.pane.bottom <= h, `${at}: the console ends at ${m.pane.bottom}`);
          } else {
            check(m.tallest >= 36, `${at}: a control only ${m.tallest} px tall`);
            check(m.bar <= 160, `${at}: the header takes ${m.bar} px`);
          }
        }
        await page.setViewportSize({width: 1400, height: 1000});
      }
    ],

    [
      'a key held while the page reloads is let go on the board',
      async () => {
        const box = await page.locator('.key[data-key="7"]').boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await until('7 held on the board', async () => (await b.state()).status.keys === 1 << 7);
        await until('7 shown held', async () => (await page.locator('.key[data-key="7"].held').count()) === 1);
        await page.reload();
        await until('7 let go', async () => (await b.state()).status.keys === 0, 3000);
        await page.mouse.up();
        await until('live again', async () => (await page.locator('#link').textContent()) === 'live');
      }
    ],

    [
      'pause, step and resume reach the board and show',
      async () => {
        const shown = async () => Number(await page.locator('#time').textContent());
        // Each button once, page to board to display: what the board does
        // with them the API tests check.
        await page.click('#pause');
        await until('paused', async () => (await b.state()).status.paused);
        const t0 = (await b.state()).status.t;
        await until('the pause button', async () => (await page.locator('#pause').textContent()) === 'Resume');
        await page.click('.step[data-ms="100"]');
        // Both times are given to the microsecond: 1 us apart at most.
        await until('the step', async () => Math.abs((await b.state()).status.t - t0 - 0.1) < 1.5e-6);
        await until('the step shown', async () => Math.abs((await shown()) - t0 - 0.1) < 0.0015);
        await page.click('#pause');
        await until('running again', async () => !(await b.state()).status.paused);
        await until('the pause button again', async () => (await page.locator('#pause').textContent()) === 'Pause');
      }
    ],

    [
      'Save snapshot downloads the board; Load snapshot puts it back, or says why not',
      async () => {
        await page.click('#pause');
        await until('paused', async () => (await b.state()).status.paused);
        const at = (await b.state()).status.t;
        const downloaded = page.waitForEvent('download');
        await page.click('#snap-save');
        const file = path.join(b.userData, 'board.vbsnap');
        await (await downloaded).saveAs(file);
        await page.click('.step[data-ms="100"]');
        await until('the step', async () => (await b.state()).status.t > at);
        const damaged = path.join(b.userData, 'damaged.vbsnap');
        fs.writeFileSync(damaged, fs.readFileSync(file).subarray(0, 1000));
        for (const [f, says] of [[damaged, 'Load snapshot: the snapshot was refused'],
                                 [file, 'Loaded the snapshot board.vbsnap']]) {
          const chooser = page.waitForEvent('filechooser');
          await page.click('#snap-load');
          await (await chooser).setFiles(f);
          await b.waitConsole(says);
        }
        await until('the board back at the instant saved', async () => (await b.state()).status.t === at);
        await page.click('#pause');
        await until('running again', async () => !(await b.state()).status.paused);
      }
    ],

    [
      'reset starts the firmware again, time going on',
      async () => {
        const t0 = (await b.state()).status.t;
        await page.click('#reset');
        await until(
            'a second start-up report',
            async () => (await b.paneText()).split('Introduzca fecha').length === 3);
        check((await b.state()).status.t > t0, 'emulated time went on across the reset');
      }
    ],

    [
      'power cycle starts again from time 0',
      async () => {
        const t0 = (await b.state()).status.t;
        const marks = async () => (await b.paneText()).split('[power-on').length;
        const before = await marks();
        await page.click('#power');
        await until('time back to 0', async () => (await b.state()).status.t < t0);
        await until('the power-on marked in the console', async () => (await marks()) > before);
        await until(
            'a start-up report after the mark',
            async () => (await b.paneText()).split('[power-on').pop().includes('Introduzca fecha'));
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
      'shortcuts work after clicking each top-bar button',
      async () => {
        const buttons = await page.locator('.bar button').evaluateAll((els) => els.map((e) => e.id || `${e.className}:${e.textContent}`));
        check(buttons.length >= 15, `${buttons.length} top-bar buttons`);
        const n = await page.locator('.bar button').count();
        for (let i = 0; i < n; i++) {
          const button = page.locator('.bar button').nth(i);
          // The date button once the dialogue is over; More on a phone only.
          if ((await button.isDisabled()) || !(await button.isVisible())) continue;
          // Record asks first (after a look at the board). Left to Playwright's
          // own dismissal, the question stays open while the sound plays; the
          // keys go to the page once it is answered.
          const asked = buttons[i] === 'record' &&
              new Promise((resolve) => page.once('dialog', (d) => d.dismiss().then(resolve)));
          await button.click();
          if (asked) await asked;
          // Held on the board while the key is down on the keyboard.
          await page.keyboard.down('5');
          await until(`5 held after ${buttons[i]}`, async () => ((await b.state()).status.keys & (1 << 5)) !== 0);
          await page.keyboard.up('5');
          // A release takes effect in emulated time: paused, a step (S) runs
          // it. The state read may predate a pause the click just made, so
          // each look at a paused board steps it again.
          await until(`5 let go after ${buttons[i]}`, async () => {
            const s = (await b.state()).status;
            if (s.keys === 0) return true;
            if (s.paused) await page.keyboard.press('s');
            return false;
          });
        }
        // Leave it running at real time, not recording.
        const s = (await b.state()).status;
        if (s.recording) await page.click('#record');
        if (s.paused) await page.click('#pause');
        await page.click('.speed[data-x="1"]');
        check(await page.locator('#legend').isVisible(), 'the shortcut legend');
      }
    ],
  ];
});
