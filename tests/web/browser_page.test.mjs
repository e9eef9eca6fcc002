// The browser board in Debian's Chromium (headless), driven by Playwright:
// the page answers the date dialogue, takes keypad clicks and keys, shows
// the console, the digit, the LEDs and the panel as the board has them, and
// downloads and lays them out.
//
//   node browser_page.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
//
// Chromium: $CHROMIUM, else `chromium` on PATH (Debian package chromium).
import fs from 'node:fs';
import path from 'node:path';
import {check, fail, runBrowserTests, SEGS, until} from './lib.mjs';

await runBrowserTests('browser_page', process.argv.slice(2), (b) => {
  const {page, board} = b;
  // The panel as the page draws it, in grey levels.
  const canvasLevels = () => page.evaluate(() => {
    const c = document.querySelector('#panel');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const out = new Array(c.width * c.height);
    for (let i = 0; i < out.length; i++) out[i] = Math.round((255 - d[4 * i]) / 17);
    return out;
  });
  const differing = (x, y) => x.reduce((n, v, i) => n + (v !== y[i]), 0);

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

  return [
    [
      'the page shows the board live',
      async () => {
        await b.show();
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
      'the date button answers the dialogue, each answer under its prompt',
      async () => {
        await b.answerDate();
        // Shown when the firmware read it, not when it was sent.
        const text = await b.paneText();
        check(/  - Dia: \d+\n  - Mes: \d+\n  - Anno \(2 digitos\): \d+\n/.test(text) &&
                  /  - Hora: \d+\n  - Minuto: \d+\n  - Segundo: \d+\n/.test(text),
              `the dialogue in the pane:\n${text.slice(text.indexOf('Introduzca fecha'))}`);
        check(await page.locator('#date').isDisabled(), 'the date button still enabled after the dialogue');
      }
    ],

    [
      'E, then A and 3 by clicks: a call to checkout 3',
      async () => {
        await b.clickKey('E');
        await b.waitConsole(' Al menos hay un cliente esperando');
        await until('both LEDs on', async () => (await page.locator('.led.on').count()) === 2);
        const idle = await canvasLevels();
        await b.clickKey('A');
        await b.clickKey('3');
        await b.waitConsole(' Abre la caja numero 3');
        const lit = await page.locator('#digit .seg.on')
                        .evaluateAll((els) => els.map((e) => e.dataset.seg).join(''));
        check(lit === 'abcdg', `lit segments ${lit}`);
        await b.waitConsole('pase a la caja  numero 3');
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
        await until('C on the digit', async () => (await b.digitSegs()) === SEGS.C);
        await page.keyboard.up('c');
        await b.listening('C');
        await page.keyboard.press('3');
        await b.waitConsole(' Cierra la caja numero 3');
      }
    ],

    [
      'a line typed in the console input reaches UART0',
      async () => {
        // The main loop reads no lines: what is typed waits in the receiver,
        // so the check is that the board took it, not what it made of it.
        const applied = async () => (await b.state()).applied;
        const echoed = () => page.locator('#console .typed').allTextContents();
        // The date's answers are echoed before: one of them may hold 42.
        const echoedBefore = await echoed();
        const before = await applied();
        await page.fill('#input', '42');
        await page.press('#input', 'Enter');
        await until('the line to be taken', async () => (await applied()) > before);
        // Not read yet: not echoed, and the page says it waits.
        await until('the waiting input shown', async () => /waiting/.test(await page.locator('#waiting').textContent()));
        const now = await echoed();
        check(JSON.stringify(now) === JSON.stringify(echoedBefore),
              `a line the firmware has not read is echoed: ${JSON.stringify(now.slice(-3))}`);
      }
    ],

    [
      'Screenshot and Save log download the panel and the console',
      async () => {
        for (const [button, check1] of [
               ['#shot', (buf) => buf.subarray(1, 4).toString() === 'PNG' && buf.readUInt32BE(16) === 320 &&
                    buf.readUInt32BE(20) === 240],
               ['#savelog', (buf) => buf.toString('latin1').includes('Introduzca fecha')],
             ]) {
          const downloaded = page.waitForEvent('download');
          await page.click(button);
          const file = path.join(b.userData, 'download.bin');
          await (await downloaded).saveAs(file);
          check(check1(fs.readFileSync(file)), `what ${button} downloaded`);
        }
      }
    ],

    [
      'layout: the console beside the board from 1100 px, the panel at whole scales, no sideways scroll',
      async () => {
        const cases = [
          // [width, height, console beside the board]
          [1366, 768, true], [1920, 1080, true], [1200, 900, true], [1000, 800, false], [390, 844, false]
        ];
        if (await page.locator('#howto').isVisible()) await page.click('#help');
        for (const [width, height, beside] of cases) {
          await page.setViewportSize({width, height});
          await page.evaluate(() => window.dispatchEvent(new Event('resize')));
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
  ];
});
