// Record: a session as a scenario script that checks what it saw.
//
// The board records from power-on, so Record asks before it power-cycles
// the board. While it records, a REC badge shows the emulated time recorded.
// Stop pauses the board (the panel stays as it was at the end), and
// downloads three files: session.vbs (the inputs, the console lines the
// firmware sent after each, the final panel), session.png (that panel,
// which the script compares with) and test_session.py (the same session as
// a pytest test of the vboard package). The board then runs on as before.
//
// The board's own page script keeps the button's label in step with the
// board; this module takes the button's clicks first.

const QUESTION =
  'Recording starts the board again from power-on: what it is doing now is lost, ' +
  'and the recording replays from there. Record?';

const state = {recording: false, startedAt: 0, badge: null, timer: null, busy: false};

async function post(path) {
  const res = await fetch(path, {method: 'POST', headers: {'X-Vboard': '1'}});
  if (!res.ok) throw new Error(`${path}: ${(await res.text()).trim()}`);
}

async function status() {
  const res = await fetch('/state', {cache: 'no-store'});
  return res.ok ? (await res.json()).status : null;
}

async function latestRecording() {
  const res = await fetch('/api/recording', {cache: 'no-store'});
  return res.ok ? await res.text() : null;
}

function save(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

function badge() {
  if (state.badge) return state.badge;
  const b = document.createElement('span');
  b.id = 'rec-badge';
  b.setAttribute('role', 'status');
  b.setAttribute('aria-live', 'polite');
  Object.assign(b.style, {
    display: 'none', marginLeft: '0.5em', padding: '0.1em 0.5em', borderRadius: '0.3em',
    background: '#c00', color: '#fff', fontWeight: 'bold', fontVariantNumeric: 'tabular-nums',
  });
  document.getElementById('record').after(b);
  state.badge = b;
  return b;
}

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

async function tick() {
  const s = await status().catch(() => null);
  if (!state.recording) return;
  // The board's own time since power-on: the recording started there.
  if (s) badge().textContent = `● REC ${clock(s.t)}`;
}

function showRecording(on) {
  state.recording = on;
  const b = badge();
  b.style.display = on ? 'inline-block' : 'none';
  b.textContent = on ? '● REC 0:00' : '';
  clearInterval(state.timer);
  if (on) state.timer = setInterval(tick, 250);
}

// The words of a shell command line as the script's replay comment writes
// them: plain, or in single quotes with '\'' for a quote.
function shellWords(text) {
  const words = [];
  const re = /\s*((?:[^\s'\\]+|\\.|'[^']*')+)/g;
  let m;
  while ((m = re.exec(text)))
    words.push(m[1].replace(/'([^']*)'|\\(.)/g, (_, quoted, escaped) => quoted ?? escaped));
  return words;
}

// The program options of "# Replay: vboard ... --script FILE" as the
// vboard.Board arguments that start the same program.
function programArgs(replay) {
  const words = shellWords(replay), args = [], loads = [], extra = [];
  const names = {'--firmware': 'firmware', '--assets': 'assets', '--boot': 'boot',
                 '--flash-image': 'flash_image', '--flash-file': 'flash_file', '--entry': 'entry'};
  for (let i = 0; i < words.length; i++) {
    const w = words[i];
    if (w === '--script') break;
    if (names[w] && i + 1 < words.length) {
      args.push(`${names[w]}=${JSON.stringify(words[++i])}`);
    } else if (w === '--load' && i + 1 < words.length) {
      const v = words[++i], at = v.lastIndexOf('@');
      loads.push(`(${JSON.stringify(v.slice(0, at))}, ${JSON.stringify(v.slice(at + 1))})`);
    } else if (w.startsWith('--')) {
      extra.push(JSON.stringify(w));
    }
  }
  if (loads.length) args.push(`loads=[${loads.join(', ')}]`);
  if (extra.length) args.push(`args=[${extra.join(', ')}]`);
  return args;
}

// The script as a pytest test: the same inputs at the same instants, the
// same expectations, the panel compared with session.png beside it.
export function pytestOf(script) {
  const body = [];
  // The board's own arguments: the clock's start, the core's timing
  // (console lines and the last frame fall where it puts them) and the
  // program it ran.
  const args = [];
  // The script's escapes (\n \r \t \\ \" \xHH) are Python's too.
  const bytes = (quoted) => `b${quoted}`;
  for (const raw of script.split('\n')) {
    const line = raw.trim();
    const replay = /^# Replay: vboard (.*)$/.exec(line);
    if (replay) args.push(...programArgs(replay[1]));
    if (!line || line.startsWith('#') || line === 'show console') continue;
    let m;
    if ((m = /^rtc (\S+)$/.exec(line))) {
      args.push(`rtc="${m[1]}"`);
    } else if ((m = /^cpi (\d+)$/.exec(line))) {
      args.push(`cpi=${m[1]}`);
    } else if ((m = /^at (\S+)$/.exec(line))) {
      body.push(`board.run_until(time="${m[1]}")`);
    } else if ((m = /^key (\S) (down|up)$/.exec(line))) {
      body.push(`board.key_${m[2]}("${m[1]}")`);
    } else if ((m = /^button (left|right) (down|up)$/.exec(line))) {
      body.push(`board.button_${m[2]}("${m[1]}")`);
    } else if (line === 'reset') {
      body.push('board.reset()');
    } else if ((m = /^type (".*")$/.exec(line))) {
      body.push(`board.type(${bytes(m[1])})`);
    } else if ((m = /^expect console (".*") within (\S+)$/.exec(line))) {
      body.push(`board.run_until(console=${bytes(m[1])}, timeout="${m[2]}")`);
    } else if ((m = /^expect panel 0 0 320 240 matches (\S+)$/.exec(line))) {
      body.push(`assert board.panel().levels == vboard.load_png(HERE / "${m[1]}").levels`);
    } else {
      body.push(`# (not translated) ${line}`);
    }
  }
  return '"""A session recorded on the browser board, as a pytest test (vboard package)."""\n\n' +
    'import pathlib\n\nimport pytest\n\nimport vboard\n\n' +
    'HERE = pathlib.Path(__file__).parent\n\n\n' +
    (args.length ? `@pytest.mark.vboard(${args.join(', ')})\n` : '') +
    'def test_session(board):\n' + body.map((l) => `    ${l}\n`).join('');
}

async function start() {
  if (!window.confirm(QUESTION)) return;
  state.previous = await latestRecording();
  await post('/api/record?do=start');
  showRecording(true);
}

async function stop() {
  const before = await status();
  // Held, the board keeps the panel as it is when the recording ends.
  if (before && !before.paused) await post('/api/pause');
  await post('/api/record?do=stop');
  showRecording(false);
  let script = null;
  for (let i = 0; i < 100 && (script === null || script === state.previous); i++) {
    await new Promise((r) => setTimeout(r, 50));
    script = await latestRecording();
  }
  if (script === null || script === state.previous) throw new Error('the board sent no recording');
  const png = await fetch('/panel.png', {cache: 'no-store'});
  if (!png.ok) throw new Error('the final panel could not be fetched');
  save(new Blob([script], {type: 'text/plain'}), 'session.vbs');
  save(await png.blob(), 'session.png');
  save(new Blob([pytestOf(script)], {type: 'text/x-python'}), 'test_session.py');
  if (before && !before.paused) await post('/api/resume');
}

// Capture phase on the document: ahead of the page script's own handler.
document.addEventListener('click', async (e) => {
  if (!(e.target instanceof Element) || !e.target.closest('#record')) return;
  e.stopImmediatePropagation();
  e.preventDefault();
  if (state.busy) return;
  state.busy = true;
  try {
    const s = await status();
    if (s?.recording || state.recording) await stop();
    else await start();
  } catch (err) {
    showRecording(false);
    window.alert(`Record: ${err.message}`);
  } finally {
    state.busy = false;
  }
}, true);

// A page opened while the board records shows it too.
status().then((s) => s?.recording && showRecording(true)).catch(() => {});

window.vboardRecord = {pytestOf, state};
