// The keypad in Debian's Chromium (headless), driven by Playwright: 200
// zero-length presses on random keys, by mouse clicks or by touch taps, at
// ten times real time through the page's own speed control.
//
//   node browser_presses.test.mjs mouse|touch VBOARD --firmware ELF --assets MAP --web-root DIR
//
// Chromium: $CHROMIUM, else `chromium` on PATH (Debian package chromium).
import {check, runBrowserTests, until, waitOutput} from './lib.mjs';

const [how, ...argv] = process.argv.slice(2);
check(how === 'mouse' || how === 'touch', 'usage: browser_presses.test.mjs mouse|touch VBOARD ...');
const name = how === 'mouse' ? 'clicks' : 'taps';

await runBrowserTests(`browser_${name}`, argv, (b) => {
  const {page, board} = b;
  // Log lines start "(dd/mm/yy h:m:s)" on a line of their own.
  const count = (text) => text.split('\n(').length - 1;
  const shown = () => page.evaluate(() => window.vboard.consoleOutput());
  return [
    [
      'the page live at 10x, the date answered',
      async () => {
        await b.show();
        await page.click('.speed[data-x="10"]');
        await until('10x', async () => (await b.state()).status.speed === 10);
        await b.answerDate();
      }
    ],

    [
      `200 zero-length ${name}, each logged once, none held after`,
      async () => {
        // Every digit (all checkouts closed) and E log one line each.
        const keys = '0123456789E';
        const centres = {};
        for (const k of keys) centres[k] = await b.keyCentre(k);
        let seed = how === 'mouse' ? 12345 : 54321;
        const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
        const before = count(await shown());
        const logged = count(board.stdout);
        const pressed = [];
        for (let i = 0; i < 200; i++) {
          const k = keys[Math.floor(random() * keys.length)];
          const {x, y} = centres[k];
          // Sent in order without waiting for Chromium's acknowledgements:
          // the log line tells when the press came.
          const sent = how === 'mouse' ?
              Promise.all([page.mouse.move(x, y), page.mouse.down(), page.mouse.up()]) :
              page.touchscreen.tap(x, y);
          pressed.push(k);
          const what = `press ${i + 1} (${k})`;
          await waitOutput(board, `the log line of ${what}`, (out) => count(out) > logged + i, 10000);
          await b.listening(what);
          await sent;
          const n = count(board.stdout) - logged - i;
          check(n === 1, `${what} logged ${n} times`);
        }
        // Every line on the page too, once, in order.
        await page.waitForFunction(
            (want) => window.vboard.consoleOutput().split('\n(').length - 1 >= want, before + 200);
        await b.emulated(0.5);
        const got = (await shown()).split('\n(').slice(1 + before);
        check(got.length === 200, `${got.length} log lines on the page for 200 presses`);
        got.forEach((line, i) => {
          const want = pressed[i] === 'E' ? /clientes? esperando/ : /Esa caja no esta abierta/;
          check(want.test(line), `press ${i + 1} (${pressed[i]}) logged ${JSON.stringify(line)}`);
        });
        const s = await b.state();
        check(s.status.keys === 0, `keys held at the end: ${s.status.keys.toString(2)}`);
        await until('the page to show no key held',
                    async () => (await page.locator('.key.held').count()) === 0, 3000);
      }
    ],
  ];
});
