// Screenshots of the page at the sizes people use it (not a test: to look at).
//
//   node screenshots.mjs OUTDIR VBOARD --firmware ELF --assets MAP --web-root DIR
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {CHROMIUM_ARGS, findChromium, playwright, startBoard, stopBoard, until} from './lib.mjs';

const [out, ...argv] = process.argv.slice(2);
fs.mkdirSync(out, {recursive: true});
const chromium = await playwright();
const board = await startBoard(argv, ['--port', '0', '--seconds', '600', '--rtc', '24-12-24-09:05:00']);
const browser = await chromium.launch({
  executablePath: await findChromium(),
  headless: true,
  chromiumSandbox: process.getuid?.() !== 0,
  args: [...CHROMIUM_ARGS, '--autoplay-policy=no-user-gesture-required'],
});
const sizes = [[1366, 768, 1], [1920, 1080, 1], [390, 844, 3]];
try {
  for (const [width, height, dpr] of sizes) {
    const ctx = await browser.newContext({viewport: {width, height}, deviceScaleFactor: dpr, hasTouch: dpr > 1});
    const page = await ctx.newPage();
    await page.goto(board.url);
    await until('the console', async () => (await page.locator('#console').textContent()).includes('Dia:'));
    if (width === 1366) {
      await page.click('#date');
      await until('the clock', async () => (await page.locator('#console').textContent()).includes('Segundo'));
      await page.waitForTimeout(1500);
      for (const k of ['a', '3', 'e']) {
        await page.keyboard.press(k);
        await page.waitForTimeout(400);
      }
      await page.keyboard.down('7');
    }
    await page.waitForTimeout(1500);
    await page.screenshot({path: path.join(out, `board-${width}x${height}.png`), fullPage: width < 500});
    if (width === 1366) {
      await page.keyboard.up('7');
      await page.click('#help');
      await page.screenshot({path: path.join(out, `howto-${width}x${height}.png`)});
    }
    await ctx.close();
  }
  // The board stopped under an open page.
  const ctx = await browser.newContext({viewport: {width: 1366, height: 768}});
  const page = await ctx.newPage();
  await page.goto(board.url);
  await until('live', async () => (await page.locator('#link').textContent()) === 'live');
  await stopBoard(board);
  await until('the overlay', () => page.locator('#overlay').isVisible());
  await page.screenshot({path: path.join(out, 'overlay-1366x768.png')});
  await ctx.close();
} finally {
  await browser.close();
  await stopBoard(board);
}
