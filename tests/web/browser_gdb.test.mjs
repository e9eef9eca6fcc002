// The page beside the real gdb-multiarch (Debian's Chromium, headless, by
// Playwright): while the board waits for gdb, stopped at a breakpoint, after
// `continue`, and once gdb detaches. Run control is gdb's meanwhile: the
// page's is off, and a step sent anyway is refused, not kept for later.
//
//   node browser_gdb.test.mjs GDB FIRMWARE_ELF VBOARD [vboard options]
import {spawn} from 'node:child_process';
import net from 'node:net';

import {BrowserBoard, check, PageSocket, runTests, until} from './lib.mjs';

const [gdbExe, elf, ...argv] = process.argv.slice(2);
check(argv.length > 0, 'usage: browser_gdb.test.mjs GDB FIRMWARE_ELF VBOARD [vboard options]');

const gdbPort = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const {port} = s.address();
    s.close(() => resolve(port));
  });
});

const b = await BrowserBoard.open(argv, ['--seconds', '7200', '--gdb', String(gdbPort)]);
const {page} = b;
let gdb = null;
let gdbOut = '';
const toGdb = (line) => gdb.stdin.write(`${line}\n`);
const gdbSaid = (what, re) =>
    until(`gdb: ${what}`, () => gdbOut.match(re)).catch((e) => {
      throw new Error(`${e.message}; gdb said:\n${gdbOut}`);
    });
const readout = () => page.locator('#factor').textContent();
const runControlOff = async () => {
  for (const sel of ['#pause', '.step[data-ms="1"]', '.step[data-ms="100"]', '.step[data-ms="1000"]',
                     '.back[data-ms="1"]', '.back[data-ms="100"]', '.back[data-ms="1000"]'])
    if (await page.locator(sel).isEnabled()) return false;
  return page.locator('#gdb-note').isVisible();
};

try {
  await runTests('browser_gdb', [
    [
      'while the board waits for gdb: said, run control off, a step refused',
      async () => {
        await page.goto(b.board.url);
        await until('the live badge', async () => (await page.locator('#link').textContent()) === 'live');
        await until('"waiting for gdb"', async () => (await readout()) === 'waiting for gdb');
        check(await runControlOff(), 'run control is on while the board waits for gdb');
        const s = await PageSocket.open(b.board.url);
        for (const type of ['step', 'back']) {
          const at = s.events.length;
          s.send({type, ms: 1});
          const e = await s.next(`the ${type}'s refusal`, (e) => e.type === 'error', {from: at});
          check(/waits for gdb/.test(e.text), `${type} refused with "${e.text}"`);
        }
        s.close();
      }
    ],

    [
      'stopped at a breakpoint: where, as gdb says it',
      async () => {
        gdb = spawn(gdbExe, ['-q', '-nx', elf], {stdio: ['pipe', 'pipe', 'pipe']});
        gdb.stdout.on('data', (d) => (gdbOut += d));
        gdb.stderr.on('data', (d) => (gdbOut += d));
        for (const l of ['set pagination off', 'set width 0', 'set confirm off', `target remote :${gdbPort}`,
                         'break eventGenerator_init', 'continue'])
          toGdb(l);
        // The firmware reaches it once the date is answered.
        await until('the date prompt', async () => (await page.locator('#date').isEnabled()));
        await page.click('#date');
        const [, pc] = await gdbSaid('the breakpoint set', /Breakpoint 1 at 0x([0-9a-f]+)/);
        const [, file, line] =
            await gdbSaid('the breakpoint hit', /Breakpoint 1, eventGenerator_init \(\)\s+at \S*?([^/\s]+):(\d+)/);
        const want = `stopped by gdb at eventGenerator_init (${file}:${line}), pc 0x${pc.padStart(8, '0')}`;
        await until(`"${want}"`, async () => (await readout()) === want);
        check(await runControlOff(), 'run control is on while gdb has the board stopped');
        const st = (await b.state()).status;
        check(st.paused && st.debugger === 'stopped', `/state: ${JSON.stringify(st)}`);
      }
    ],

    [
      'after continue: running under gdb, run control still gdb\'s',
      async () => {
        toGdb('continue');
        await until('"under gdb"', async () => / under gdb$/.test(await readout()));
        check(await runControlOff(), 'run control is on while gdb runs the board');
        const t = (await b.state()).status.t;
        await until('the board running', async () => (await b.state()).status.t > t + 0.05);
        check(!(await b.state()).status.paused, '/state says paused while gdb runs the board');
      }
    ],

    [
      'gdb detached: run control the page\'s again',
      async () => {
        gdb.kill('SIGINT');
        await gdbSaid('the interrupt', /SIGINT/);
        const stopped = await until('stopped', async () => {
          const s = (await b.state()).status;
          return s.debugger === 'stopped' && s;
        });
        toGdb('detach');
        await until('run control back', async () => await page.locator('#pause').isEnabled());
        check(!(await page.locator('#gdb-note').isVisible()), 'the note stays after detach');
        // gdb may have changed the board: the page's history starts where it let go.
        await until('back again', async () => await page.locator('.back[data-ms="1000"]').isEnabled());
        const r = await fetch(`${b.board.url}/api/back?ms=60000`, {method: 'POST', headers: {'X-Vboard': '1'}});
        const said = await r.text();
        check(r.status === 200 && /^No more reverse-execution history/.test(said), `back 60 s: ${r.status} ${said}`);
        const back = (await b.state()).status.t;
        check(back >= stopped.t, `back to ${back} s, before ${stopped.t} s where gdb let go`);
        await page.click('#pause');
        toGdb('quit');
      }
    ],

    ['no script errors', async () => check(b.errors.length === 0, b.errors.join('\n'))],
  ]);
} finally {
  gdb?.kill();
  await b.close();
}
