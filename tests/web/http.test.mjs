// The browser board's HTTP side without a browser: what it serves, what it
// refuses, and that inputs reach the board.
//
//   node http.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {check, runTests, startBoard, stopBoard, until} from './lib.mjs';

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

// Reads a streaming GET until `enough(bytes)` or the timeout; returns the
// status and what came.
function stream(url, target, enough, timeout = 10000) {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const s = net.connect(Number(u.port), u.hostname);
    let data = Buffer.alloc(0);
    const timer = setTimeout(() => finish(), timeout);
    const finish = () => {
      clearTimeout(timer);
      s.destroy();
      const text = data.toString('latin1');
      resolve({status: Number(text.match(/^HTTP\/1\.[01] (\d{3})/)?.[1] ?? 0), data});
    };
    s.on('data', (d) => {
      data = Buffer.concat([data, d]);
      if (enough(data)) finish();
    });
    s.on('error', reject);
    s.write(`GET ${target} HTTP/1.1\r\nHost: ${u.host}\r\n\r\n`);
  });
}

// A page of the board: its token, for the streams and numbered inputs.
// Pages that went are freed once the board has seen their streams end: a
// page may have to wait for that while the board is full.
async function openPage(b) {
  const r = await until('a free page', async () => {
    const r = await request(b.url, '/api/page', {method: 'POST', headers: {'X-Vboard': '1'}});
    return r.status !== 503 && r;
  });
  check(r.status === 200, `POST /api/page: ${r.status} ${r.body}`);
  return JSON.parse(r.body).page;
}

// Opens a page's event stream and resolves with its socket once the hello came.
function openEvents(url, token) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const s = net.connect(Number(u.port), u.hostname, () => {
      s.write(`GET /events?page=${token} HTTP/1.1\r\nHost: ${u.host}\r\n\r\n`);
    });
    let seen = '';
    s.on('data', (d) => {
      seen += d.toString('latin1');
      if (seen.includes('event: hello')) resolve(s);
    });
    s.on('error', reject);
  });
}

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
        ['key in hex', 'POST', '/key', FORM, 'key=a&down=1', 400],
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
    'the sound stream carries the music',
    async () => {
      const refused = await request(board.url, '/audio');
      check(refused.status === 403, `GET /audio without a page: ${refused.status}`);
      const token = await openPage(board);
      const events = await openEvents(board.url, token);
      const r = await stream(board.url, `/audio?page=${token}`, (d) => d.length > 20000);
      events.destroy();
      check(r.status === 200, `GET /audio: ${r.status}`);
      const body = r.data.subarray(r.data.indexOf('\r\n\r\n') + 4);
      check(body.length > 16000, `only ${body.length} bytes of sound`);
      // Chunked framing aside, a playing tune is not all zero bytes.
      let nonzero = 0;
      for (const b of body)
        if (b) nonzero++;
      check(nonzero > body.length / 4, `the sound is silent (${nonzero} non-zero bytes)`);
    }
  ],

  [
    'streams are for pages, bounded, and freed when a page goes',
    async () => {
      // Plain GETs take no stream: the board's pages still get theirs.
      for (const target of ['/events', '/events?page=0123456789abcdef0123456789abcdef'])
        check((await request(board.url, target)).status === 403, `GET ${target} was not refused`);
      await until('the earlier pages to be gone', async () => (await state(board)).pages === 0);
      const open = [];
      for (let i = 0; i < 8; i++) open.push(await openEvents(board.url, await openPage(board)));
      const ninth = await request(board.url, '/api/page', {method: 'POST', headers: {'X-Vboard': '1'}});
      check(ninth.status === 503, `a ninth page: ${ninth.status}`);
      for (const s of open) s.destroy();
      await until('a page to be free again', async () => {
        const r = await request(board.url, '/api/page', {method: 'POST', headers: {'X-Vboard': '1'}});
        return r.status === 200;
      });
      const t = await openPage(board);
      const first = await openEvents(board.url, t);
      const second = await request(board.url, `/events?page=${t}`);
      check(second.status === 409, `a second stream for one page: ${second.status}`);
      first.destroy();
    }
  ],

  [
    'a page\'s inputs are taken in their order, and let go when it goes',
    async () => {
      const token = await openPage(board);
      const events = await openEvents(board.url, token);
      const post = (target) => request(board.url, target, {method: 'POST', headers: {'X-Vboard': '1'}});
      const log = () => board.stdout.split(' No hay clientes esperando').length - 1;
      const before = log();
      // The release arrives first and the press again: one press, seen once.
      for (const [seq, down] of [[2, 0], [1, 1], [1, 1]]) {
        const r = await post(`/api/key?page=${token}&seq=${seq}&key=14&down=${down}`);
        check(r.status === 204, `seq ${seq}: ${r.status}`);
      }
      await until('the E log line', () => log() === before + 1);
      await until('the key to be let go', async () => (await state(board)).status.keys === 0);
      const cases = [
        // [what, target, status]
        ['no seq', `/api/key?page=${token}&key=1&down=1`, 400],
        ['seq 0', `/api/key?page=${token}&seq=0&key=1&down=1`, 400],
        ['seq not a number', `/api/key?page=${token}&seq=x&key=1&down=1`, 400],
        ['unknown page', '/api/key?page=feed&seq=1&key=1&down=1', 409],
      ];
      for (const [what, target, status] of cases) {
        const r = await post(target);
        check(r.status === status, `${what}: ${r.status}, not ${status}`);
      }
      // Held by the page, let go when its stream ends.
      check((await post(`/api/key?page=${token}&seq=3&key=5&down=1`)).status === 204, 'key 5 down');
      await until('key 5 held', async () => (await state(board)).status.keys === 1 << 5);
      events.destroy();
      await until('key 5 let go', async () => (await state(board)).status.keys === 0, 3000);
      check(
          (await post(`/api/key?page=${token}&seq=4&key=5&down=1`)).status === 409,
          'an input of a page that went');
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
      await new Promise((r) => setTimeout(r, 300));
      check((await t()).t === p.t, 'emulated time moved while paused');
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
      for (const [target, status] of [
             ['/api/step', 400], ['/api/step?ms=0', 400], ['/api/step?ms=60001', 400],
             ['/api/speed?x=0', 400], ['/api/speed?x=fast', 400], ['/api/record?do=pause', 400]
           ])
        check((await post(target)).status === status, `${target}: not ${status}`);
      const stepped = (await t()).t;
      check((await post('/api/resume')).status === 204, 'resume');
      const r = await until('running again', async () => {
        const s = await t();
        return !s.paused && s.t > stepped + 0.1 && s;
      });
      check(r.t < stepped + 60, `time after resume ${r.t - stepped}`);
      // Input still queued for the console does not survive a power cycle.
      const taken = (await state(board)).applied;
      const typed = await request(board.url, '/api/type', {
        method: 'POST', headers: {'X-Vboard': '1', 'Content-Type': 'text/plain'},
        body: '1\n'.repeat(500)});
      check(typed.status === 204, `type: ${typed.status}`);
      const before = (await t()).t;
      const sent = Date.now();
      check((await post('/api/power-cycle')).status === 204, 'power cycle');
      const after = await until('the power cycle', async () => {
        const s = await state(board);
        return s.applied >= taken + 2 && s.status.t < before && s.status;
      });
      // Emulated time starts again at 0: at real time, no more of it has
      // passed since than of the wall clock.
      const since = (Date.now() - sent) / 1000;
      check(after.t <= since + 0.05, `${after.t} s of emulated time ${since} s after the power cycle`);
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
      check(/ended \(1\)/.test(err.message), `exit status: ${err.message}`);
    }
  ],

  [
    'listening beyond loopback warns',
    async () => {
      const b = await startBoard(argv, ['--port', '0', '--listen', '0.0.0.0']);
      await until('the warning', () => b.stderr.includes('reachable from the network'), 5000);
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
