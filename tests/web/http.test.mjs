// The browser board's HTTP side without a browser: what it serves, what it
// refuses, and that inputs reach the board.
//
//   node http.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {check, PageSocket, runTests, startBoard, stopBoard, until} from './lib.mjs';

const argv = process.argv.slice(2);
const rootAt = argv.indexOf('--web-root');
check(argv.length > 0 && rootAt > 0, 'usage: http.test.mjs VBOARD ... --web-root DIR');

// A copy of the page with a file beside it that no request may read.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vboard-http-'));
const webRoot = path.join(tmp, 'web');
fs.cpSync(argv[rootAt + 1], webRoot, {recursive: true});
fs.mkdirSync(path.join(webRoot, 'sub'));
const SECRET = `outside-the-web-root-${process.pid}`;
fs.writeFileSync(path.join(tmp, 'secret.txt'), SECRET);
argv[rootAt + 1] = webRoot;

// One request on its own connection, sent byte for byte as given (no URL
// normalisation, unlike fetch).
function request(url, target, {method = 'GET', headers = {}, body = ''} = {}) {
  const u = new URL(url);
  const all = {Host: u.host, Connection: 'close', ...headers};
  if (body.length || method === 'POST') all['Content-Length'] = Buffer.byteLength(body);
  let head = `${method} ${target} HTTP/1.1\r\n`;
  for (const [k, v] of Object.entries(all))
    if (v !== undefined) head += `${k}: ${v}\r\n`;
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(u.port), u.hostname);
    const chunks = [];
    s.on('data', (d) => chunks.push(d));
    s.on('end', () => {
      const text = Buffer.concat(chunks).toString('latin1');
      const status = Number(text.match(/^HTTP\/1\.[01] (\d{3})/)?.[1] ?? 0);
      const split = text.indexOf('\r\n\r\n');
      resolve({status, head: text.slice(0, split), body: text.slice(split + 4)});
    });
    s.on('error', reject);
    // Not half-closed: the server answers and closes (Connection: close).
    s.write(head + '\r\n' + body);
  });
}

const FORM = {
  'Content-Type': 'application/x-www-form-urlencoded',
  'X-Vboard': '1'
};
const state = async (b) => JSON.parse((await request(b.url, '/state')).body);

const board = await startBoard(argv, ['--port', '0']);

await runTests('web_http', [
  [
    'the page and its scripts are served from the web root',
    async () => {
      const page = await request(board.url, '/');
      check(
          page.status === 200 && page.body.includes('<canvas id="panel"'), `GET /: ${page.status}`);
      for (const f of ['/board.js', '/sound.js', '/board.css']) {
        const r = await request(board.url, f);
        check(r.status === 200, `GET ${f}: ${r.status}`);
      }
      const js = await request(board.url, '/board.js');
      check(
          /content-type: (text|application)\/javascript/i.test(js.head),
          `board.js type:\n${js.head}`);
    }
  ],

  [
    'no request reads outside the web root',
    async () => {
      const targets = [
        '/../secret.txt',
        '/%2e%2e/secret.txt',
        '/%2E%2E/secret.txt',
        '/..%2fsecret.txt',
        '/%2e%2e%2fsecret.txt',
        '/.%2e/secret.txt',
        '/%2e./secret.txt',
        '/sub/../../secret.txt',
        '/sub/%2e%2e/%2e%2e/secret.txt',
        '/sub%2f..%2f..%2fsecret.txt',
        '/..%5csecret.txt',
        '/%252e%252e/secret.txt',
        '/./../secret.txt',
        '//secret.txt',
        `/${'../'.repeat(8)}etc/passwd`,
        `/%2e%2e${'/%2e%2e'.repeat(8)}/etc/passwd`,
      ];
      for (const t of targets) {
        const r = await request(board.url, t);
        check(r.status >= 400 && r.status < 500, `GET ${t}: ${r.status}`);
        check(
            !r.body.includes(SECRET) && !r.body.includes('root:'),
            `GET ${t} read outside the root`);
      }
    }
  ],

  [
    'bad inputs get a 4xx and never reach the board',
    async () => {
      const big = 'x'.repeat(5000);
      const cases = [
        // [what, method, target, headers, body, status]
        [
          'no X-Vboard header', 'POST', '/key', {'Content-Type': FORM['Content-Type']},
          'key=1&down=1', 403
        ],
        [
          'another origin', 'POST', '/key', {...FORM, Origin: 'http://evil.example'},
          'key=1&down=1', 403
        ],
        ['another host name', 'POST', '/key', {...FORM, Host: 'evil.example'}, 'key=1&down=1', 403],
        ['key 16', 'POST', '/key', FORM, 'key=16&down=1', 400],
        ['key -1', 'POST', '/key', FORM, 'key=-1&down=1', 400],
        ['key past F', 'POST', '/key', FORM, 'key=1a&down=1', 400],
        ['two keys', 'POST', '/key', FORM, 'key=1&key=2&down=1', 400],
        ['no key', 'POST', '/key', FORM, 'down=1', 400],
        ['down 2', 'POST', '/key', FORM, 'key=1&down=2', 400],
        ['no down', 'POST', '/key', FORM, 'key=1', 400],
        ['button middle', 'POST', '/button', FORM, 'button=middle&down=1', 400],
        ['button without down', 'POST', '/button', FORM, 'button=left', 400],
        ['empty text', 'POST', '/type', {'X-Vboard': '1', 'Content-Type': 'text/plain'}, '', 400],
        [
          'text over 1024 bytes', 'POST', '/type', {'X-Vboard': '1', 'Content-Type': 'text/plain'},
          big.slice(0, 2000), 413
        ],
        [
          'body over the limit', 'POST', '/type', {'X-Vboard': '1', 'Content-Type': 'text/plain'},
          big, 413
        ],
        ['reset without the header', 'POST', '/reset', {}, '', 403],
        ['GET of an input', 'GET', '/key?key=1&down=1', {}, '', 404],
        ['unknown path', 'GET', '/nothing-here', {}, '', 404],
      ];
      for (const [what, method, target, headers, body, status] of cases) {
        const r = await request(board.url, target, {method, headers, body});
        check(
            r.status === status,
            `${what}: ${method} ${target} answered ${r.status}, not ${status}`);
      }
      // Commands are taken in order: once this one is taken, any bad one
      // accepted before it would have been counted too.
      const ok =
          await request(board.url, '/key', {method: 'POST', headers: FORM, body: 'key=9&down=0'});
      check(ok.status === 204, `a good input: ${ok.status}`);
      const s = await until('the good input to be taken', async () => {
        const st = await state(board);
        return st.queued === 0 && st.applied >= 1 && st;
      });
      check(s.applied === 1, `${s.applied} inputs reached the board, not 1`);
    }
  ],

  [
    'typed lines and a short key press reach the firmware',
    async () => {
      await until('the date dialogue', () => board.stdout.includes('  - Dia: '));
      const typed = await request(board.url, '/type', {
        method: 'POST',
        headers: {'X-Vboard': '1', 'Content-Type': 'text/plain'},
        body: '31\n12\n23\n9\n5\n0\n',
      });
      check(typed.status === 204, `POST /type: ${typed.status}`);
      await until('the last question', () => board.stdout.includes('  - Segundo: '));
      // Let eventGenerator_init arm the keypad: the clock's first tick comes
      // after it.
      const v = (await state(board)).panel_version;
      await until('the clock on the panel', async () => (await state(board)).panel_version > v);
      // Down and up posted back to back land in one gap between run chunks;
      // the press must still outlast the firmware's 30 ms debounce.
      for (const down of [1, 0]) {
        const r = await request(
            board.url, '/key', {method: 'POST', headers: FORM, body: `key=14&down=${down}`});
        check(r.status === 204, `key E ${down ? 'down' : 'up'}: ${r.status}`);
      }
      await until(
          'the event log line', () => board.stdout.includes(' Al menos hay un cliente esperando'));
      check(
          /\n\(31\/12\/23 9:5:\d+\) Al menos hay un cliente esperando/.test(board.stdout),
          `log line:\n${board.stdout.slice(-200)}`);
      const st = await until('both LEDs lit', async () => {
        const s = await state(board);
        return s.status.leds[0] && s.status.leds[1] && s;
      });
      check(st.status.segs === 0b1111001, `digit E: segments ${st.status.segs}`);  // a d e f g
    }
  ],

  [
    'the sound comes to a page that asks for it',
    async () => {
      const p = await PageSocket.open(board.url);
      await p.next('the hello', (e) => e.type === 'hello', {from: 0});
      check(p.binary.every((m) => m[0] !== 2), 'sound before the page asked for it');
      p.send({type: 'sound', on: true});
      const bytes = () => p.binary.filter((m) => m[0] === 2).reduce((n, m) => n + m.length - 4, 0);
      await until('20000 bytes of sound', () => bytes() > 20000);
      const body = Buffer.concat(p.binary.filter((m) => m[0] === 2).map((m) => m.subarray(4)));
      check(body.length % 4 === 0, `${body.length} bytes: not whole stereo frames`);
      // A playing tune is not all zero bytes.
      let nonzero = 0;
      for (const b of body)
        if (b) nonzero++;
      check(nonzero > body.length / 4, `the sound is silent (${nonzero} non-zero bytes)`);
      p.close();
    }
  ],

  [
    'a new page takes the oldest page\'s place, and the oldest is told',
    async () => {
      await until('the earlier pages to be gone', async () => (await state(board)).pages === 0);
      // Nine pages in turn, as a script holding every slot would open them.
      const pages = [];
      for (let i = 0; i < 9; i++) {
        const p = await PageSocket.open(board.url);
        check(p.status === 101, `page ${i + 1}: ${p.status}`);
        await p.next(`page ${i + 1}'s hello`, (e) => e.type === 'hello', {from: 0});
        pages.push(p);
      }
      const taken = await pages[0].next('the first page told', (e) => e.type === 'taken', {from: 0});
      check(/a newer page/.test(taken.text), `told: ${taken.text}`);
      const closed = await pages[0].whenClosed();
      check(closed.code === 4000, `the first page closed with ${JSON.stringify(closed)}`);
      // The last one is served: its inputs reach the board.
      const last = pages[8];
      const from = (await state(board)).applied;
      last.send({type: 'key', key: 9, down: false});
      await until('the last page\'s input', async () => (await state(board)).applied > from);
      check((await state(board)).pages === 8, 'not eight pages');
      for (const p of pages.slice(1)) check(!p.closed, 'another page was closed');
      for (const p of pages) p.close();
      await until('the pages to be gone', async () => (await state(board)).pages === 0);
    }
  ],

  [
    'a page\'s inputs are taken in their order, and let go when it goes',
    async () => {
      const p = await PageSocket.open(board.url);
      await p.next('the hello', (e) => e.type === 'hello', {from: 0});
      const cases = [
        // [what, message, error]
        ['not JSON', 'key 1', /not an input/],
        ['no kind', {key: 1}, /not an input/],
        ['an unknown kind', {type: 'jump'}, /unknown input/],
        ['key 16', {type: 'key', key: 16, down: true}, /key must be/],
        ['key as text', {type: 'key', key: '1', down: true}, /key must be/],
        ['down as a number', {type: 'key', key: 1, down: 1}, /down must be/],
        ['button middle', {type: 'button', button: 'middle', down: true}, /button must be/],
        ['empty text', {type: 'type', text: ''}, /nothing to type/],
        ['text over 1024 bytes', {type: 'type', text: 'x'.repeat(1025)}, /at most 1024/],
        ['step 0', {type: 'step', ms: 0}, /ms must be/],
        ['step 60001', {type: 'step', ms: 60001}, /ms must be/],
        ['back 0', {type: 'back', ms: 0}, /ms must be/],
        ['back -100', {type: 'back', ms: -100}, /ms must be/],
        ['back 1.5', {type: 'back', ms: 1.5}, /ms must be/],
        ['back as text', {type: 'back', ms: '100'}, /ms must be/],
        ['back 60001', {type: 'back', ms: 60001}, /ms must be/],
        ['speed 0', {type: 'speed', x: 0}, /x must be/],
        ['record pause', {type: 'record', do: 'pause'}, /do must be/],
      ];
      const from = (await state(board)).applied;
      for (const [what, msg, error] of cases) {
        const at = p.events.length;
        p.send(msg);
        const e = await p.next(`the error for ${what}`, (e) => e.type === 'error', {from: at});
        check(error.test(e.text), `${what}: ${e.text}`);
      }
      // 200 zero-length clicks as fast as they can be sent: taken in order,
      // none is left holding the key. Each is held 40 ms of emulated time, the
      // next one following at once: 8 s that a paused board steps through.
      const post = (target) => request(board.url, target, {method: 'POST', headers: {'X-Vboard': '1'}});
      check((await post('/api/pause')).status === 204, 'pause');
      for (let i = 0; i < 200; i++) {
        p.send({type: 'key', key: 7, down: true});
        p.send({type: 'key', key: 7, down: false});
      }
      const s = await until('the clicks taken', async () => {
        const s = await state(board);
        return s.applied >= from + 401 && s;
      });
      check(s.applied === from + 401, `${s.applied - from} inputs taken, not 401 (the bad ones too?)`);
      const t0 = (await state(board)).status.t;
      check((await post('/api/step?ms=9000')).status === 204, 'step');
      await until('the step', async () => {
        const s = (await state(board)).status;
        return s.paused && s.t >= t0 + 8.999;
      });
      check((await state(board)).status.keys === 0, 'key 7 still held');
      check((await post('/api/resume')).status === 204, 'resume');
      // Held by the page, let go when it goes.
      p.send({type: 'key', key: 5, down: true});
      await until('key 5 held', async () => (await state(board)).status.keys === 1 << 5);
      p.close();
      await until('key 5 let go', async () => (await state(board)).status.keys === 0);
    }
  ],

  [
    'a snapshot saved and loaded back over HTTP; a damaged one refused, the board left as it was',
    async () => {
      const post = (target, body, headers = {'X-Vboard': '1'}) =>
          fetch(`${board.url}${target}`, {method: 'POST', headers, body});
      const t = async () => (await state(board)).status;
      check((await post('/api/pause')).status === 204, 'pause');
      const at = (await until('paused', async () => {
                   const s = await t();
                   return s.paused && s;
                 })).t;
      const saved = await post('/api/snapshot');
      check(saved.status === 200, `save: ${saved.status}`);
      const file = Buffer.from(await saved.arrayBuffer());
      check(file.subarray(0, 8).toString('latin1') === 'VBSNAPSH', 'not a snapshot file');
      check((await post('/api/step?ms=100')).status === 204, 'step');
      await until('the step', async () => (await t()).t > at);
      const flipped = Buffer.from(file);
      flipped[flipped.length - 1] ^= 1;
      for (const [what, body, headers, status, says] of [
             ['cut short', file.subarray(0, 1000), undefined, 422, /left as it was/],
             ['a byte changed', flipped, undefined, 422, /left as it was/],
             ['empty', Buffer.alloc(0), undefined, 400, /snapshot file/],
             ['without X-Vboard', file, {}, 403, /X-Vboard/],
           ]) {
        const r = await post('/api/snapshot/load', body, headers);
        const text = await r.text();
        check(r.status === status && says.test(text), `${what}: ${r.status} ${text}`);
      }
      check((await t()).t > at, 'a refused snapshot moved the board');
      const loaded = await post('/api/snapshot/load', file);
      check(loaded.status === 204, `load: ${loaded.status} ${await loaded.text()}`);
      await until('the board back where it was saved', async () => (await t()).t === at);
      check((await post('/api/resume')).status === 204, 'resume');
    }
  ],

  [
    'run control: pause, step, resume, a power cycle to time 0 and a reset',
    async () => {
      const post = (target) => request(board.url, target, {method: 'POST', headers: {'X-Vboard': '1'}});
      const t = async () => (await state(board)).status;
      check((await post('/api/pause')).status === 204, 'pause');
      const p = await until('paused', async () => {
        const s = await t();
        return s.paused && s;
      });
      // Each /state waits for the board's next look at its inputs.
      for (let i = 0; i < 5; i++) check((await t()).t === p.t, 'emulated time moved while paused');
      // A step runs flat out, and the board answers again as soon as it
      // ends, however long it was.
      for (const [ms, want] of [[1, 0.001], [100, 0.1], [1000, 1], [60000, 60]]) {
        const from = (await t()).t;
        check((await post(`/api/step?ms=${ms}`)).status === 204, `step ${ms}`);
        const s = await until(`the ${ms} ms step`, async () => {
          const s = await t();
          return s.paused && s.t > from && s;
        });
        // Both times are given to the microsecond: 1 us apart at most.
        check(Math.abs(s.t - from - want) < 1.5e-6, `step ${ms} ms ran ${s.t - from} s`);
      }
      // Back over the same API: the board answers once it is there.
      for (const ms of [60000, 1]) {
        const from = (await t()).t;
        check((await post(`/api/back?ms=${ms}`)).status === 204, `back ${ms}`);
        const s = await t();
        check(s.paused && Math.abs(from - s.t - ms / 1000) < 1.5e-6, `back ${ms} ms: ${from} s to ${s.t} s`);
      }
      for (const [target, status] of [
             ['/api/back', 400], ['/api/back?ms=0', 400], ['/api/back?ms=-1', 400],
             ['/api/back?ms=1s', 400], ['/api/back?ms=0x10', 400], ['/api/back?ms=60001', 400],
             ['/api/step', 400], ['/api/step?ms=0', 400], ['/api/step?ms=60001', 400],
             ['/api/speed?x=0', 400], ['/api/speed?x=fast', 400], ['/api/record?do=pause', 400]
           ])
        check((await post(target)).status === status, `${target}: not ${status}`);
      // Input still queued for the console does not survive a power cycle;
      // paused, the board stays at time 0.
      const taken = (await state(board)).applied;
      const typed = await request(board.url, '/api/type', {
        method: 'POST', headers: {'X-Vboard': '1', 'Content-Type': 'text/plain'},
        body: '1\n'.repeat(500)});
      check(typed.status === 204, `type: ${typed.status}`);
      check((await post('/api/power-cycle')).status === 204, 'power cycle');
      const after = await until('the power cycle', async () => {
        const s = await state(board);
        return s.applied >= taken + 2 && s.status.t === 0 && s.status;
      });
      check(after.paused, 'the power cycle resumed the board');
      check(after.backlog === 0, `${after.backlog} console bytes survived the power cycle`);
      // The reset button's route: the chip restarts, time goes on.
      const before_reset = await state(board);
      const pre = before_reset.status.t;
      check((await post('/api/reset')).status === 204, 'reset');
      const on = await until('the reset taken', async () => {
        const s = await state(board);
        return s.applied >= before_reset.applied + 1 && s.status;
      });
      check(on.t >= pre, `time went back across a reset: ${on.t} s after ${pre} s`);
      const stepped = (await t()).t;
      check((await post('/api/resume')).status === 204, 'resume');
      await until('running again', async () => {
        const s = await t();
        return !s.paused && s.t > stepped + 0.1;
      });
    }
  ],

  [
    'back no further than the board\'s history: its earliest instant, and it says so; none while recording',
    async () => {
      const b = await startBoard(argv, ['--port', '0']);
      try {
        const post = (target) => request(b.url, target, {method: 'POST', headers: {'X-Vboard': '1'}});
        check((await post('/api/pause')).status === 204, 'pause');
        check((await post('/api/step?ms=5')).status === 204, 'step');
        await until('the step', async () => (await state(b)).status.t >= 0.005);
        for (let i = 0; i < 2; i++) {
          const r = await post('/api/back?ms=60000');
          check(r.status === 200 && /^No more reverse-execution history: .* t = 0\.000 s$/m.test(r.body),
                `back 60 s: ${r.status} ${r.body}`);
          const s = (await state(b)).status;
          check(s.t === 0 && s.paused && !s.back, `at ${s.t} s, paused ${s.paused}, back ${s.back}`);
        }
        // A recording's inputs are timed from its start: no going back while it runs.
        check((await post('/api/record?do=start')).status === 204, 'record');
        check((await post('/api/step?ms=5')).status === 204, 'step');
        const r = await post('/api/back?ms=1');
        check(r.status === 409 && /stop the recording first/.test(r.body), `back while recording: ${r.status} ${r.body}`);
        check(!(await state(b)).status.back, 'back offered while recording');
      } finally {
        await stopBoard(b);
      }
    }
  ],

  [
    'a busy port is refused with a clear message',
    async () => {
      const port = new URL(board.url).port;
      let err = null;
      await startBoard(argv, ['--port', port]).catch((e) => (err = e));
      check(
          err &&
              err.message.includes(
                  `port ${port} is in use: pass --port N, or --port 0 for a free one`),
          `second board on port ${port}: ${err?.message}`);
      check(/ended \(2\)/.test(err.message), `exit status: ${err.message}`);
    }
  ],

  [
    'listening beyond loopback warns',
    async () => {
      const b = await startBoard(argv, ['--port', '0', '--listen', '0.0.0.0']);
      await until('the warning', () => b.stderr.includes('anyone on the network can then drive the board'), 5000);
      const r = await stopBoard(b);
      check(r.code === 0, `ended with ${JSON.stringify(r)}`);
    }
  ],

  [
    'SIGTERM ends the board cleanly',
    async () => {
      const r = await stopBoard(board);
      check(r.code === 0, `ended with ${JSON.stringify(r)}`);
      check(/stopped at [0-9.]+ s of emulated time/.test(board.stderr), board.stderr);
    }
  ],
]);

await stopBoard(board);
fs.rmSync(tmp, {recursive: true, force: true});
