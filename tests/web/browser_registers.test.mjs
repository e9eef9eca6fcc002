// The register view in Debian's Chromium (headless), driven by Playwright:
// opened from its button, it shows the firmware's INTMSK by source and the
// timers and the LCD controller as they are at each refresh while the board
// runs, TCON by timer once paused. A wild program's bad access to a register
// block links from the diagnostics list to that block; its PCONG by pin.
//
//   node browser_registers.test.mjs WILD_DIR VBOARD --firmware ELF --assets MAP --web-root DIR
import {check, runBrowserTests, startBoard, stopBoard, until} from './lib.mjs';

const [wild, ...argv] = process.argv.slice(2);
check(argv.length > 0, 'usage: browser_registers.test.mjs WILD_DIR VBOARD [vboard options]');
const webRoot = argv[argv.indexOf('--web-root') + 1];

await runBrowserTests('browser_registers', argv, (b) => {
  const {page} = b;
  const row = (name) => page.locator(`#registers-table tr[data-register="${name}"]`);
  const cells = async (name) => (await row(name).locator('td').allTextContents());
  return [
    [
      'the firmware started, the date answered',
      async () => {
        await b.show();
        await b.answerDate();
      }
    ],

    [
      'INTMSK by source while the board runs',
      async () => {
        await page.getByRole('button', {name: 'Registers'}).press('Enter');
        const panel = page.getByRole('region', {name: 'Registers'});
        await until('the register panel', async () => panel.isVisible());
        check((await page.locator('#registers-toggle').getAttribute('aria-expanded')) === 'true',
              'the button says the panel is open');
        await until('INTMSK', async () => (await row('INTMSK').count()) === 1);
        const [address, value, fields] = await cells('INTMSK');
        check(address === '0x01E0000C', `INTMSK at ${address}`);
        check(value === '0x02CDFFFF', `INTMSK ${value}`);
        for (const f of ['global enabled', 'EINT0 masked', 'EINT1 enabled', 'EINT4567 enabled',
                         'TICK enabled', 'TIMER3 masked'])
          check(fields.includes(f), `INTMSK shows "${f}": ${fields}`);
      }
    ],

    [
      'the timers and the LCD as they are while running, then TCON by timer once paused',
      async () => {
        await page.locator('.reg-block[data-block="timers"]').click();
        await until('TCON while running', async () => /^0x/.test((await cells('TCON'))[1] ?? ''));
        check(!(await b.state()).status.paused, 'the board is paused');
        check(!/pause the board/.test(await page.locator('#registers-note').textContent()),
              'the note asks for a pause');
        // The line counter where each refresh finds the frame.
        await page.locator('.reg-block[data-block="lcd"]').click();
        const seen = new Set();
        await until('LINECNT moving', async () => {
          const m = (await cells('LCDCON1'))[2]?.match(/LINECNT (\d+)/);
          if (m) seen.add(m[1]);
          return seen.size >= 2;
        });
        await page.locator('.reg-block[data-block="timers"]').click();
        await page.click('#pause');
        await until('paused', async () => (await b.state()).status.paused);
        await until('TCON read', async () => /board stopped/.test(
          await page.locator('#registers-note').textContent()));
        check((await cells('TCON'))[1] === '0x00000000', `TCON ${(await cells('TCON'))[1]}`);
        const fields = (await cells('TCON'))[2];
        for (const n of [0, 1, 2, 3, 4, 5])
          check(fields.includes(`Timer ${n} stopped, one-shot`), `TCON timer ${n}: ${fields}`);
        const [, tcfg0, prescalers] = await cells('TCFG0');
        check(tcfg0 === '0x0000C700' && prescalers.includes('Prescaler 1 199'),
              `TCFG0 ${tcfg0}: ${prescalers}`);
      }
    ],

    [
      'a bad access to a register block links to the block; PCONG by pin function',
      async () => {
        // PG1 made EINT1, then a read of the timers' block past its last register.
        const wildBoard = await startBoard([argv[0], '--web-root', webRoot, '--firmware',
                                            `${wild}/bad_register.elf`], ['--port', '0', '--seconds', '600']);
        const first = b.board;
        b.board = wildBoard;
        try {
          await page.goto(wildBoard.url);
          const link = page.locator('#report-list li[data-kind="bad access"] .reg-link');
          await until('the link to the block', async () => (await link.count()) === 1);
          const addr = await page.locator('#report-list li[data-kind="bad access"] .addr').textContent();
          check(addr === 'address 0x01d50050', `the report's ${addr}`);
          check((await link.textContent()) === 'PWM timers registers', await link.textContent());
          check(await page.locator('#registers').isHidden(), 'the register view open before the click');
          await link.click();
          await until('the timers open', async () =>
            (await page.locator('.reg-block[data-block="timers"]').getAttribute('aria-pressed')) === 'true' &&
            (await row('TCNTO0').count()) === 1);
          check(await page.getByRole('region', {name: 'Registers'}).isVisible(), 'the view is hidden');
          await page.locator('.reg-block[data-block="ports"]').click();
          await until('PCONG by pin', async () => ((await cells('PCONG'))[2] ?? '').includes('PG1 EINT1'));
          const fields = (await cells('PCONG'))[2];
          check(fields.includes('PG0 input') && fields.includes('PG7 input'), `PCONG: ${fields}`);
        } finally {
          b.board = first;
          await stopBoard(wildBoard);
        }
      }
    ],
  ];
});
