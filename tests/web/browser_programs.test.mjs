// Programs other than the checkout firmware in Debian's Chromium (headless),
// driven by Playwright: a part is shown unused only while the program has
// not touched it, whatever the image is. A flash example that blinks the
// LEDs, and the firmware's SDRAM bundle run without its ELF. A wild program's
// reports in the page's list.
//
//   node browser_programs.test.mjs VBOARD WEB_ROOT EXAMPLES_DIR BUNDLE WILD_DIR
//
// Chromium: $CHROMIUM, else `chromium` on PATH (Debian package chromium).
import {BrowserBoard, check, runTests, startBoard, stopBoard, until} from './lib.mjs';

const [vboard, webRoot, examples, bundle, wild] = process.argv.slice(2);
check(wild, 'usage: browser_programs.test.mjs VBOARD WEB_ROOT EXAMPLES_DIR BUNDLE WILD_DIR');
const base = [vboard, '--web-root', webRoot, '--quiet'];

const b = await BrowserBoard.open(
    [...base, '--boot', 'flash', '--flash-image', `${examples}/flash_blink.bin`], ['--seconds', '600']);
const {page} = b;
const first = b.board;
const unused = () => page.locator('.part.unused').evaluateAll((els) => els.map((e) => e.dataset.part));
let other = null;
let wildBoard = null;
try {
  await runTests('browser_programs', [
    [
      'a flash example\'s LEDs lit on the page, and not marked unused',
      async () => {
        await page.goto(b.board.url);
        await until('an LED lit on the page', async () => (await page.locator('.led.on').count()) > 0);
        check(!(await unused()).includes('leds'), 'the LEDs are marked unused');
        // What it never touches says so, under the part and not over it.
        const parts = await unused();
        check(parts.includes('keypad') && parts.includes('lcd'), `unused: ${parts}`);
        const note = await page.locator('.keypad .unused-note').boundingBox();
        const keys = await page.locator('#keys').boundingBox();
        check(note.y >= keys.y + keys.height - 1, 'the note lies over the keypad');
      }
    ],

    [
      'the bundle without its ELF: every part live once used',
      async () => {
        other = await startBoard([...base, '--load', `${bundle}@0x0c100000`, '--entry', '0x0c100000'],
                                 ['--port', '0', '--seconds', '600']);
        b.board = other;
        await b.show();
        check(await page.locator('#date').isEnabled(), 'the date button is disabled at the prompt');
        await b.answerDate();
        await b.clickKey('E');
        await b.waitConsole(' Al menos hay un cliente esperando');
        await until('every part live', async () => (await unused()).length === 0);
        check(await page.locator('#sound').isEnabled(), 'Sound is disabled');
      }
    ],

    [
      'a wild program\'s reports: listed newest first as stderr has them, the page unhealthy',
      async () => {
        // An undefined instruction with no handler: the board reports it,
        // the empty slot, then the reset loop it causes.
        wildBoard = await startBoard([vboard, '--web-root', webRoot, '--firmware', `${wild}/undef.elf`],
                                     ['--port', '0', '--seconds', '600']);
        b.board = wildBoard;
        await page.goto(wildBoard.url);
        const items = () => page.locator('#report-list li').evaluateAll((els) => els.map((li) => ({
          kind: li.dataset.kind,
          facts: [...li.querySelectorAll('.facts span')].map((s) => s.textContent),
          text: li.querySelector('.text').textContent,
        })));
        await until('three reports', async () => (await items()).length >= 3);
        const list = await items();
        const count = Number(await page.locator('#report-count').textContent());
        check(count >= list.length, `count badge ${count} for ${list.length} reports`);
        check(await page.locator('#health').textContent() === `${count} reports`, 'no health badge');
        const stderr = wildBoard.stderr.split('\n').filter((l) => l.startsWith('vboard ['));
        for (const r of list) check(stderr.includes(r.text), `not on stderr: ${r.text}`);
        const ms = list.map((r) => parseFloat(r.facts[0]));
        check(ms.every((t, i) => i === 0 || t <= ms[i - 1]), `not newest first: ${ms}`);
        const first = (kind) => list.findLast((r) => r.kind === kind);
        const undef = first('undefined instruction');
        check(undef?.facts.includes('PC 0x0c000004 main+0x4'), `undefined: ${JSON.stringify(undef)}`);
        const slot = first('empty handler');
        check(slot?.facts.includes('address 0x0c7fff04'), `empty handler: ${JSON.stringify(slot)}`);
        check(first('reset loop'), `no reset loop in ${JSON.stringify(list)}`);
      }
    ],

    ['no script errors', async () => check(b.errors.length === 0, b.errors.join('\n'))],
  ]);
} finally {
  if (wildBoard) await stopBoard(wildBoard);
  if (other) {
    const r = await stopBoard(other);
    if (r.code !== 0) process.exitCode = 1;
  }
  b.board = first;
  await b.close();
}
