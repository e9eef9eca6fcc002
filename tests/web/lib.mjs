// Shared by the browser board tests: starting vboard, small checks.
import {spawn} from 'node:child_process';

export function fail(msg) {
  throw new Error(msg);
}

export function check(cond, msg) {
  if (!cond) fail(msg);
}

// Starts `vboard ...args` with stdin a pipe (not a terminal) and resolves
// once it printed the board's address. Rejects with its stderr if it ends
// first.
export function startBoard(argv, extra = []) {
  const [exe, ...rest] = argv;
  const child = spawn(exe, [...rest, ...extra], {stdio: ['pipe', 'pipe', 'pipe']});
  const board = {child, stdout: '', stderr: '', url: null, exited: null};
  child.stdout.on('data', (d) => (board.stdout += d.toString('latin1')));
  board.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      board.exited = {code, signal};
      resolve(board.exited);
    });
  });
  return new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      board.stderr += d.toString();
      const m = board.stderr.match(/the board is at (http:\/\/\S+?)\/?\s/);
      if (m && !board.url) {
        board.url = m[1];
        resolve(board);
      }
    });
    board.done.then(({code, signal}) => {
      if (!board.url)
        reject(new Error(`vboard ended (${code ?? signal}) before serving:\n${board.stderr}`));
    });
  });
}

// Ends the board as Ctrl-C or a service manager would.
export async function stopBoard(board) {
  if (!board || board.exited) return board?.exited;
  board.child.kill('SIGTERM');
  const timer = setTimeout(() => board.child.kill('SIGKILL'), 10000);
  const r = await board.done;
  clearTimeout(timer);
  return r;
}

// Polls `fn` until it returns a truthy value; fails with `what` after
// `timeout` ms. The board runs in real time, so this is how long a step may
// take at most, not how long it should.
export async function until(what, fn, timeout = 20000, every = 50) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

export async function runTests(name, tests) {
  let failed = 0;
  for (const [title, fn] of tests) {
    try {
      await fn();
      console.log(`ok   ${name}: ${title}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${title}\n     ${String(e.stack || e).replace(/\n/g, '\n     ')}`);
    }
  }
  console.log(failed ? `${failed} of ${tests.length} failed` : `all ${tests.length} passed`);
  process.exitCode = failed ? 1 : 0;
}

// Playwright (installed into node_modules here by `npm ci` when missing) and
// Debian's Chromium: $CHROMIUM, else `chromium` on PATH.
export async function playwright() {
  const {spawnSync} = await import('node:child_process');
  const fs = await import('node:fs');
  const path = await import('node:path');
  const {fileURLToPath} = await import('node:url');
  const here = path.dirname(fileURLToPath(import.meta.url));
  if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
    const r = spawnSync('npm', ['ci', '--no-audit', '--no-fund'], {cwd: here, stdio: 'inherit'});
    check(
        r.status === 0, `npm ci in ${here} failed: install node and npm, and reach the npm registry`);
  }
  return (await import('playwright-core')).chromium;
}

export async function findChromium() {
  const fs = await import('node:fs');
  const path = await import('node:path');
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
      }
    }
  }
  fail('Chromium not found: install the Debian package chromium, or set CHROMIUM to its path');
}

export const CHROMIUM_ARGS = [
  '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--force-color-profile=srgb',
  '--autoplay-policy=no-user-gesture-required'
];
