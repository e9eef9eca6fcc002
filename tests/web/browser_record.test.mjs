// Record in Debian's Chromium (headless), driven by Playwright: it asks
// before the power cycle, shows REC with the time recorded, and downloads a
// script that checks what the session showed, the final panel beside it and
// the same session as a pytest test. The script replays with every
// expectation held; with one expected text changed it fails at that line.
//
//   node browser_record.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {check, runBrowserTests, until} from './lib.mjs';

const PACKAGE = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'python');

// The value of an option in the board's command line.
const option = (argv, name) => argv[argv.indexOf(name) + 1];

await runBrowserTests('browser_record', process.argv.slice(2), (b) => {
  const {page} = b;
  const dir = () => path.join(b.userData, 'recording');
  return [
    [
      'the page live',
      async () => {
        await b.show();
      }
    ],

    [
      'Record asks first; declined, the board goes on untouched',
      async () => {
        const before = (await b.state()).status.t;
        let asked = '';
        page.once('dialog', (d) => {
          asked = d.message();
          d.dismiss();
        });
        await page.click('#record');
        await until('the question', async () => asked);
        check(/power-on/.test(asked), `the question: ${asked}`);
        await b.emulated(0.2);
        const s = (await b.state()).status;
        check(!s.recording && s.t > before, `not recording, no power cycle: ${JSON.stringify(s)}`);
        check(!(await page.locator('#rec-badge').isVisible()), 'no REC badge');
      }
    ],

    [
      'a recording checks what it saw: replayed it passes, changed it fails at that line',
      async () => {
        page.once('dialog', (d) => d.accept());
        await page.click('#record');
        await until('recording from power-on', async () => {
          const s = (await b.state()).status;
          return s.recording && s.t < 5 && s;
        });
        const badge = page.locator('#rec-badge');
        // The pane still holds the dialogue from before the power cycle: the
        // date is answered once the new one asks (typed earlier, it is lost).
        await until('the dialogue again after the power-on', async () =>
          /\[power-on[^\]]*\][^]*  - Dia: $/.test(await b.paneText()));
        await until('REC with the time', async () =>
          (await badge.isVisible()) && /^● REC \d+:\d\d$/.test(await badge.textContent()));
        await b.answerDate();
        for (const k of ['A', '3', 'E'])
          await b.clickKey(k);
        await b.waitConsole('pase a la caja  numero 3');
        await b.emulated(0.3);

        const files = new Map();
        const saved = new Promise((resolve) => {
          page.on('download', async (d) => {
            fs.mkdirSync(dir(), {recursive: true});
            const to = path.join(dir(), d.suggestedFilename());
            await d.saveAs(to);
            files.set(d.suggestedFilename(), to);
            if (files.size === 3) resolve();
          });
        });
        await page.click('#record');
        await saved;
        page.removeAllListeners('download');
        await until('the recording to end', async () => !(await b.state()).status.recording);
        await until('the board running again', async () => !(await b.state()).status.paused);
        check(!(await badge.isVisible()), 'the REC badge gone');
        check(['session.vbs', 'session.png', 'test_session.py'].every((f) => files.has(f)),
              `the downloads: ${[...files.keys()]}`);

        const script = fs.readFileSync(files.get('session.vbs'), 'utf8');
        const lines = script.split('\n');
        // The replay command names the program the board ran, and so does the export.
        const firmware = option(b.argv, '--firmware');
        check(lines.includes(`# Replay: vboard --firmware ${firmware} --assets ` +
                             `${option(b.argv, '--assets')} --script FILE`), script);
        check(fs.readFileSync(files.get('test_session.py'), 'utf8').includes(`firmware="${firmware}"`),
              'the export names the firmware');
        const marker = await page.evaluate(() => window.vboardRecord.pytestOf(
            "# Replay: vboard --boot entry --firmware 'my '\\''prog'\\''.elf' " +
            "--load 'a b.bin@0x0c400000' --legacy-modes --script FILE\n").split('\n')
            .find((l) => l.startsWith('@pytest.mark.vboard(')));
        check(marker === '@pytest.mark.vboard(boot="entry", firmware="my \'prog\'.elf", ' +
                         'loads=[("a b.bin", "0x0c400000")], args=["--legacy-modes"])', marker);
        check(lines.includes('expect panel 0 0 320 240 matches session.png'), script);
        check(lines.some((l) => /^expect console ".*Abre la caja numero 3\\n" within \d+us$/.test(l)),
              script);
        // The board's timing is in the script: it replays without --cpi. On
        // the chip's own timing (no --cpi) the script names none.
        const cpi = b.argv.indexOf('--cpi');
        check(cpi < 0 ? !lines.some((l) => /^cpi /.test(l)) : lines.includes(`cpi ${b.argv[cpi + 1]}`),
              script);
        const untimed = cpi < 0 ? b.argv : b.argv.filter((_, i) => i !== cpi && i !== cpi + 1);
        const replay = (file) =>
          spawnSync(untimed[0], [...untimed.slice(1), '--script', file], {encoding: 'latin1'});
        let r = replay(files.get('session.vbs'));
        check(r.status === 0, `the replay ended ${r.status}:\n${r.stderr}`);
        const held = /passed, (\d+) expectations held/.exec(r.stdout);
        check(held && Number(held[1]) > 20, `the replay's summary: ${r.stdout.slice(-300)}`);

        // One expected text changed: the replay fails at that line.
        const at = lines.findIndex((l) => l.includes('Abre la caja numero 3'));
        lines[at] = lines[at].replace('numero 3', 'numero 4');
        const changed = path.join(dir(), 'changed.vbs');
        fs.writeFileSync(changed, lines.join('\n'));
        fs.copyFileSync(files.get('session.png'), path.join(dir(), 'session.png'));
        r = replay(changed);
        check(r.status === 1, `the changed replay ended ${r.status}:\n${r.stderr}`);
        check(r.stderr.includes(`changed.vbs:${at + 1}: failed at`), r.stderr);

        // The same session through the pytest plugin.
        const py = spawnSync('/usr/bin/python3', [
          '-m', 'pytest', '-q', '-p', 'vboard.pytest_plugin', '-p', 'no:cacheprovider',
          `--rootdir=${dir()}`, `--basetemp=${path.join(dir(), 'tmp')}`,
          `--vboard-binary=${b.argv[0]}`, `--vboard-firmware=${option(b.argv, '--firmware')}`,
          `--vboard-assets=${option(b.argv, '--assets')}`, files.get('test_session.py'),
        ], {encoding: 'utf8', env: {...process.env, PYTHONPATH: PACKAGE, PYTHONDONTWRITEBYTECODE: '1'}});
        // The same inputs at the same instants, the same expectations and
        // the same final panel.
        check(py.status === 0, `pytest on the export ended ${py.status}:\n${py.stdout}\n${py.stderr}`);
      }
    ],
  ];
});
