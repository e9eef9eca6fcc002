// The register view in Debian's Chromium (headless), driven by Playwright:
// opened from its button, it shows the firmware's INTMSK by source while the
// board runs, and the timers (whose reads would move the model on) once the
// board is paused, TCON by timer.
//
//   node browser_registers.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
import {check, runBrowserTests, until} from './lib.mjs';

await runBrowserTests('browser_registers', process.argv.slice(2), (b) => {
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
      'the timers only while paused, then TCON by timer',
      async () => {
        await page.locator('.reg-block[data-block="timers"]').click();
        await until('the note', async () =>
          /pause the board/.test(await page.locator('#registers-note').textContent()));
        check((await cells('TCON'))[1] === '–', 'no TCON value while running');
        await page.click('#pause');
        await until('paused', async () => (await b.state()).status.paused);
        await until('TCON read', async () => (await cells('TCON'))[1] === '0x00000000');
        const fields = (await cells('TCON'))[2];
        for (const n of [0, 1, 2, 3, 4, 5])
          check(fields.includes(`Timer ${n} stopped, one-shot`), `TCON timer ${n}: ${fields}`);
        const [, tcfg0, prescalers] = await cells('TCFG0');
        check(tcfg0 === '0x0000C700' && prescalers.includes('Prescaler 1 199'),
              `TCFG0 ${tcfg0}: ${prescalers}`);
        check(/board stopped/.test(await page.locator('#registers-note').textContent()),
              'the note says the board is stopped');
      }
    ],
  ];
});
