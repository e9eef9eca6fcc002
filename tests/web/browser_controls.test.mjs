// The browser board's run controls in Debian's Chromium (headless), driven
// by Playwright: a key held across a reload, pause, step and resume, reset,
// the sound, and the keyboard shortcuts after each top-bar button.
//
//   node browser_controls.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
//
// Chromium: $CHROMIUM, else `chromium` on PATH (Debian package chromium).
import {check, runBrowserTests, until} from './lib.mjs';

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
      'reset starts the firmware again',
      async () => {
        await page.click('#reset');
        await until(
            'a second start-up report',
            async () => (await b.paneText()).split('Introduzca fecha').length === 3);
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
        check(buttons.length >= 14, `${buttons.length} top-bar buttons`);
        const n = await page.locator('.bar button').count();
        for (let i = 0; i < n; i++) {
          const button = page.locator('.bar button').nth(i);
          if (await button.isDisabled()) continue;  // the date button, once the dialogue is over
          await button.click();
          // Held on the board while the key is down on the keyboard.
          await page.keyboard.down('5');
          await until(`5 held after ${buttons[i]}`, async () => ((await b.state()).status.keys & (1 << 5)) !== 0, 3000);
          await page.keyboard.up('5');
          // A release takes effect in emulated time: paused, a step (S) runs it.
          if ((await b.state()).status.paused) await page.keyboard.press('s');
          await until(`5 let go after ${buttons[i]}`, async () => (await b.state()).status.keys === 0, 3000);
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
