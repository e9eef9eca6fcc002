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
      const r = await stream(board.url, '/audio', (d) => d.length > 20000);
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
    'streams are bounded and freed when a page goes',
    async () => {
      const open = [];
      for (let i = 0; i < 8; i++) {
        open.push(await new Promise((resolve, reject) => {
          const u = new URL(board.url);
          const s = net.connect(Number(u.port), u.hostname, () => {
            s.write(`GET /events HTTP/1.1\r\nHost: ${u.host}\r\n\r\n`);
          });
          s.once('data', () => resolve(s));
          s.on('error', reject);
        }));
      }
      const refused = await request(board.url, '/events');
      check(refused.status === 503, `a ninth stream: ${refused.status}`);
      for (const s of open) s.destroy();
      // The server notices a closed page at its next write.
      await until('a stream to be free again', async () => {
        const r = await stream(board.url, '/events', (d) => d.includes('event: hello'), 2000);
        return r.status === 200;
      });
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
