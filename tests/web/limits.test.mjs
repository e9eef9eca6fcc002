// The browser board's server under clients that misbehave (slow, flooding,
// asking for too much), all on the loopback address: each is cut off or
// refused within its bound, memory stays flat, and /state keeps answering
// throughout. Also what --listen takes, and the names the board answers to
// on each address.
//
//   node limits.test.mjs VBOARD --firmware ELF --assets MAP --web-root DIR
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import {Worker} from 'node:worker_threads';
import {check, PageSocket, runTests, startBoard, stopBoard, until} from './lib.mjs';

const argv = process.argv.slice(2);
check(argv.length > 0, 'usage: limits.test.mjs VBOARD [vboard options]');

const board = await startBoard(argv, ['--port', '0']);
const u = new URL(board.url);

// Sends `head` (and whatever `more` writes later) on a connection of its own;
// resolves with what came back when the server closes it, or at `timeout`.
function raw(head, {timeout = 10000, more = null} = {}) {
  return new Promise((resolve) => {
    const s = net.connect(Number(u.port), u.hostname);
    const chunks = [];
    const started = Date.now();
    let timer = null;
    const finish = (how) => {
      clearTimeout(timer);
      clearInterval(s.ticker);
      s.destroy();
      const text = Buffer.concat(chunks).toString('latin1');
      resolve({
        status: Number(text.match(/^HTTP\/1\.[01] (\d{3})/)?.[1] ?? 0),
        text,
        how,
        ms: Date.now() - started,
      });
    };
    timer = setTimeout(() => finish('timeout'), timeout);
    s.on('data', (d) => chunks.push(d));
    s.on('end', () => finish('closed'));
    s.on('error', () => finish('reset'));
    s.on('connect', () => {
      s.write(head);
      if (more) more(s);
    });
  });
}

// GET /state on a fresh connection; its time in milliseconds.
async function stateTime() {
  const t0 = performance.now();
  const r = await raw(`GET /state HTTP/1.1\r\nHost: ${u.host}\r\nConnection: close\r\n\r\n`);
  check(r.status === 200, `GET /state: ${r.status} (${r.how})`);
  return performance.now() - t0;
}

// /state, every 25 ms while `during` runs, from a thread of its own (the
// floods keep this one busy): how long each answer took, in milliseconds.
async function stateTimes(during) {
  const probe = new Worker(`
    const {parentPort, workerData} = require('node:worker_threads');
    const net = require('node:net');
    const once = () => new Promise((resolve) => {
      const t0 = performance.now();
      const s = net.connect(workerData.port, workerData.host);
      let text = '';
      s.on('connect', () => s.write('GET /state HTTP/1.1\\r\\nHost: ' + workerData.hostport +
                                    '\\r\\nConnection: close\\r\\n\\r\\n'));
      s.on('data', (d) => (text += d));
      s.on('end', () => resolve(text.startsWith('HTTP/1.1 200') ? performance.now() - t0 : Infinity));
      s.on('error', () => resolve(Infinity));
    });
    const times = [];
    let stop = false;
    parentPort.on('message', () => (stop = true));
    (async () => {
      while (!stop) {
        times.push(await once());
        await new Promise((r) => setTimeout(r, 25));
      }
      parentPort.postMessage(times);
    })();
  `, {eval: true, workerData: {port: Number(u.port), host: u.hostname, hostport: u.host}});
  const result = await during();
  const times = await new Promise((resolve) => {
    probe.once('message', resolve);
    probe.postMessage('stop');
  });
  await probe.terminate();
  return [result, [...times, await stateTime()]];
}

// The others are still answered beside the attackers: every /state asked
// while they run gets its answer (a server that gives its threads to the
// attackers leaves the others unanswered until they are cut off).
async function quickBeside(beside, attack) {
  const [result, times] = await stateTimes(attack);
  const lost = times.filter((t) => t === Infinity).length;
  check(lost === 0,
        `${lost} of ${times.length} /state requests unanswered beside ${beside}`);
  return result;
}

const rssMB = () =>
    Number(fs.readFileSync(`/proc/${board.child.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]) /
    1024;

await runTests('web_limits', [
  [
    'slow clients are cut off and cost the others nothing',
    async () => {
      // One header line every 500 ms, never the end of the head: each is cut
      // off within the 5 s a request may take.
      const slow = [];
      const results = await quickBeside('the slow clients', async () => {
        for (let i = 0; i < 300; i++)
          slow.push(raw(`GET / HTTP/1.1\r\nHost: ${u.host}\r\n`, {
            timeout: 9000,
            more: (s) => (s.ticker = setInterval(() => s.write(`X-Slow-${i}: 1\r\n`), 500)),
          }));
        await new Promise((r) => setTimeout(r, 2000));
        return Promise.all(slow);
      });
      const kept = results.filter((r) => r.how === 'timeout').length;
      check(kept === 0, `${kept} of 300 slow clients were still connected after 9 s`);
      const answered = results.filter((r) => r.status !== 0).length;
      check(answered === 0, `${answered} unfinished requests were answered`);
    }
  ],

  [
    'header floods and large bodies are refused with memory flat',
    async () => {
      const before = rssMB();
      const many = Array.from({length: 40000}, (_, i) => `X-H${i}: ${'v'.repeat(8)}\r\n`).join('');
      const endless = (s) => {
        // Megabytes of one header that never ends.
        const block = 'x'.repeat(64 * 1024);
        let sent = 0, answered = false;
        s.once('data', () => (answered = true));  // as a client does, it stops at the answer
        const push = () => {
          while (!answered && sent < 80 * 1024 * 1024 && s.write(block)) sent += block.length;
          if (!answered && sent < 80 * 1024 * 1024) s.once('drain', push);
        };
        push();
      };
      const cases = [
        // [what, head, more, status]
        ['40000 headers', `GET / HTTP/1.1\r\nHost: ${u.host}\r\n${many}\r\n`, null, 431],
        ['a head without end', `GET / HTTP/1.1\r\nHost: ${u.host}\r\nX-Long: `, endless, 431],
        ['a huge request line', `GET /${'a'.repeat(20000)} HTTP/1.1\r\n`, null, 431],
        [
          'an 80 MB body', `POST /api/type HTTP/1.1\r\nHost: ${u.host}\r\nX-Vboard: 1\r\n` +
              `Content-Length: 80000000\r\n\r\n`,
          endless, 413
        ],
        [
          'a chunked body', `POST /api/type HTTP/1.1\r\nHost: ${u.host}\r\nX-Vboard: 1\r\n` +
              `Transfer-Encoding: chunked\r\n\r\n`,
          endless, 501
        ],
      ];
      const results = await quickBeside('the floods', () => Promise.all(cases.flatMap(
          ([, head, more]) => Array.from({length: 8}, () => raw(head, {more, timeout: 8000})))));
      cases.forEach(([what, , , status], i) => {
        for (const r of results.slice(8 * i, 8 * i + 8))
          check(r.status === status, `${what}: ${r.status || r.how}, not ${status}`);
      });
      const grown = rssMB() - before;
      check(grown < 40, `the board grew by ${grown.toFixed(0)} MB`);
    }
  ],

  [
    'one range at most',
    async () => {
      const get = (range) => raw(`GET /board.js HTTP/1.1\r\nHost: ${u.host}\r\nRange: ${range}\r\n` +
                                 `Connection: close\r\n\r\n`);
      const many = await get(`bytes=${'0-,'.repeat(1300)}0-`);
      check(many.status === 416, `1300 ranges: ${many.status}`);
      check(many.text.length < 1000, `1300 ranges: ${many.text.length} bytes back`);
      const two = await get('bytes=0-1,5-6');
      check(two.status === 416, `two ranges: ${two.status}`);
      const one = await get('bytes=0-9');
      check(one.status === 206 && /Content-Length: 10\r\n/i.test(one.text), `one range: ${one.status}`);
    }
  ],

  [
    'a kept-alive connection serves its requests in turn',
    async () => {
      const req = `GET /state HTTP/1.1\r\nHost: ${u.host}\r\n\r\n`;
      // Three requests in one write, the last asking to close.
      const r = await raw(req + req + req.replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'));
      const answers = r.text.match(/HTTP\/1\.1 200/g)?.length ?? 0;
      check(answers === 3 && r.how === 'closed', `${answers} answers, ${r.how}`);
    }
  ],

  [
    '--listen takes an address and names what it binds',
    async () => {
      for (const bad of ['', 'localhost', 'example.org', '127.0.0.1:80', '::1 ']) {
        let err = null;
        await startBoard(argv, ['--port', '0', '--listen', bad]).catch((e) => (err = e));
        check(err && err.message.includes('--listen takes a numeric address'),
              `--listen '${bad}': ${err ? err.message : 'accepted'}`);
      }
      for (const [addr, host] of [['127.0.0.1', '127.0.0.1'], ['::1', '[::1]']]) {
        const b = await startBoard(argv, ['--port', '0', '--listen', addr]);
        const port = new URL(b.url).port;
        check(b.url === `http://${host}:${port}`, `--listen ${addr}: ${b.url}`);
        await until('the address named', () => b.stderr.includes(`listening on ${addr} port ${port}`), 5000);
        check(!b.stderr.includes('anyone on the network'), `--listen ${addr} warned`);
        await stopBoard(b);
      }
    }
  ],

  [
    'every route answers only to the board\'s own names, on every listen address',
    async () => {
      // A name of another site may point at this machine (DNS rebinding):
      // only the address the board was reached at, localhost and the names
      // given with --allow-host are answered, whatever --listen is.
      const external = Object.values(os.networkInterfaces()).flat().find(
          (i) => i.family === 'IPv4' && !i.internal)?.address;
      const listens = [['127.0.0.1', '127.0.0.1'], ['::1', '::1'], ['0.0.0.0', '127.0.0.1']];
      if (external) listens.push([external, external], ['0.0.0.0', external]);
      else console.log('     (no address beside loopback here: the specific address left out)');
      for (const [listen, reach] of listens) {
        const b = await startBoard(argv, ['--port', '0', '--listen', listen, '--allow-host', 'board.test']);
        const port = Number(new URL(b.url).port);
        const at = reach.includes(':') ? `[${reach}]` : reach;
        const hosts = [
          // [Host, answered]
          [`${at}:${port}`, true], [at, true], [`localhost:${port}`, true], ['LocalHost', true],
          [`board.test:${port}`, true], ['evil.example', false], [`evil.example:${port}`, false],
          [`${at}.evil.example:${port}`, false], [`${at}:${port + 1}`, false],
          [`localhost.evil.example:${port}`, false], ['', false],
          [reach === '127.0.0.1' ? `[::1]:${port}` : `127.0.0.2:${port}`, false],
        ];
        for (const [host, ok] of hosts) {
          const get = `GET /state HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`;
          const post = `POST /api/pause HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://${host}\r\n` +
              `X-Vboard: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`;
          for (const [what, req, good] of [['GET /state', get, 200], ['POST /api/pause', post, 204]]) {
            const r = await new Promise((resolve) => {
              const s = net.connect(port, reach);
              let text = '';
              s.on('data', (d) => (text += d));
              s.on('end', () => resolve(text));
              s.on('error', () => resolve(text));
              s.write(req);
            });
            const status = Number(r.match(/^HTTP\/1\.1 (\d{3})/)?.[1] ?? 0);
            check(status === (ok ? good : 403),
                  `--listen ${listen}, reached at ${reach}, Host '${host}': ${what} answered ${status}`);
          }
          const ws = await PageSocket.open(`http://${at}:${port}`, {host});
          check(ws.status === (ok ? 101 : 403),
                `--listen ${listen}, Host '${host}': the page's socket answered ${ws.status}`);
          ws.close?.();
        }
        // A page of another origin cannot open the socket.
        const other = await PageSocket.open(`http://${at}:${port}`, {origin: 'http://evil.example'});
        check(other.status === 403, `a socket from another origin: ${other.status}`);
        await stopBoard(b);
      }
    }
  ],
]);

await stopBoard(board);
