// The browser board: shows what the board pushes and sends the inputs, both
// on one WebSocket (/ws). The board itself runs in vboard; nothing here keeps
// time.
//
// The socket is the page's ordered input channel: the board takes the
// inputs in the order they were sent. When it closes (page closed, reloaded,
// connection lost) the board releases what the page held.
import {Sound} from './sound.js';

const $ = (sel) => document.querySelector(sel);

// --- the link to the board ---

const link = {ws: null, last: 0, live: false, minOffset: Infinity, taken: false};

// One input or run-control request; false when the board is away.
function send(msg) {
  if (!link.ws || link.ws.readyState !== WebSocket.OPEN) return false;
  link.ws.send(JSON.stringify(msg));
  return true;
}

// --- inputs ---

const keyDown = new Set();
function setKey(code, down) {
  if (down === keyDown.has(code)) return;
  down ? keyDown.add(code) : keyDown.delete(code);
  document.querySelector(`.key[data-key="${code}"]`)?.classList.toggle('down', down);
  send({type: 'key', key: code, down});
}

const buttonDown = new Set();
function setButton(name, down) {
  if (down === buttonDown.has(name)) return;
  down ? buttonDown.add(name) : buttonDown.delete(name);
  document.querySelector(`.pb[data-button="${name}"]`)?.classList.toggle('down', down);
  send({type: 'button', button: name, down});
}

function releaseAll() {
  for (const k of [...keyDown]) setKey(k, false);
  for (const b of [...buttonDown]) setButton(b, false);
}

function type(text) {
  return send({type: 'type', text});
}

// Press on pointer down, release on up or when the pointer is lost; from
// the keyboard, held while Space or Enter is down on the focused control.
function holdable(el, set) {
  el.addEventListener('keydown', (e) => {
    if (e.key !== ' ' && e.key !== 'Enter') return;
    e.preventDefault();
    e.stopPropagation();
    if (!e.repeat) set(true);
  });
  el.addEventListener('keyup', (e) => {
    if (e.key !== ' ' && e.key !== 'Enter') return;
    e.preventDefault();
    e.stopPropagation();
    set(false);
  });
  el.addEventListener('blur', () => set(false));
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    el.setPointerCapture?.(e.pointerId);
    set(true);
  });
  for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture'])
    el.addEventListener(ev, () => set(false));
}

// The keypad as the board's matrix lays it out: code = 4 * row + column.
function buildKeypad() {
  const keys = $('#keys');
  for (let code = 0; code < 16; code++) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'key';
    b.dataset.key = code;
    b.textContent = code.toString(16).toUpperCase();
    b.setAttribute('aria-label', `key ${b.textContent}`);
    holdable(b, (down) => setKey(code, down));
    keys.append(b);
  }
  for (const b of document.querySelectorAll('.pb'))
    holdable(b, (down) => setButton(b.dataset.button, down));
}

const buttonKeys = {ArrowLeft: 'left', q: 'left', ArrowRight: 'right', w: 'right'};

// Shortcuts work wherever the focus is, except in a text field.
function keyboard() {
  const inField = (e) => e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement;
  const onKey = (e, down) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    if (down && e.key === 'Escape' && !$('#howto').hidden) {
      $('#help').click();
      $('#help').focus();
      e.preventDefault();
      return;
    }
    if (inField(e)) {
      if (down && e.key === 'Escape') {
        e.target.blur();
        $('#board').focus({preventScroll: true});
      }
      return;
    }
    const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (/^[0-9a-f]$/.test(k)) {
      if (!e.repeat || !down) setKey(parseInt(k, 16), down);
    } else if (buttonKeys[k]) {
      if (!e.repeat || !down) setButton(buttonKeys[k], down);
    } else if (down && !e.repeat && k === 'p') {
      $('#pause').click();
    } else if (down && k === 's') {
      step(100);
    } else if (down && k === 'h') {
      $('#help').click();
    } else if (down && k === '/') {
      $('#input').focus();
    } else {
      return;
    }
    e.preventDefault();
  };
  document.addEventListener('keydown', (e) => onKey(e, true));
  document.addEventListener('keyup', (e) => onKey(e, false));
  window.addEventListener('blur', releaseAll);
  document.addEventListener('visibilitychange', () => document.hidden && releaseAll());
}

// --- console pane ---

const pane = $('#console');
const MAX_PANE = 200000;

// The end of what UART0 sent since the last power-on: whether the start-up
// dialogue is asking for the day, the date button's one moment.
let outTail = '';
function updateDate() {
  $('#date').disabled = !link.live || !/ - Dia: $/.test(outTail);
}

// The pane follows the output while its reader is at the bottom (also after
// the window changed size), and stays put while they read further up.
let stick = true;
pane.addEventListener('scroll', () => {
  stick = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
});
window.addEventListener('resize', () => {
  if (stick) pane.scrollTop = pane.scrollHeight;
});

function append(text, cls, title) {
  if (!cls) outTail = (outTail + text).slice(-64);
  else if (cls.includes('mark')) outTail = '';
  if (!cls || cls.includes('mark')) updateDate();
  if (cls) {
    const span = document.createElement('span');
    span.className = cls;
    span.textContent = text;
    if (title) span.title = title;
    pane.append(span);
  } else if (pane.lastChild && pane.lastChild.nodeType === Node.TEXT_NODE) {
    pane.lastChild.appendData(text);
  } else {
    pane.append(document.createTextNode(text));
  }
  while (pane.textContent.length > MAX_PANE && pane.firstChild) pane.firstChild.remove();
  if (stick) pane.scrollTop = pane.scrollHeight;
}

function note(text) {
  append(`\n[${text}]\n`, 'note');
}

// What UART0 sent since the last power-on shown, without the typed input
// and the notes.
function consoleOutput() {
  let s = '';
  for (const n of pane.childNodes) {
    if (n.nodeType === Node.TEXT_NODE) s += n.data;
    else if (n.classList.contains('mark')) s = '';
  }
  return s;
}

function consoleInput() {
  $('#line').addEventListener('submit', async (e) => {
    e.preventDefault();
    const input = $('#input');
    if (type(input.value + '\n')) input.value = '';
  });
}

// --- what the board shows ---

const panel = $('#panel');
const ctx2d = panel.getContext('2d');

// A band of rows as a greyscale PNG: drawn in order, so a later band never
// falls under an earlier one.
let drawing = Promise.resolve();
function showPanel({on, y, png}) {
  $('.lcd').classList.toggle('off', !on);
  const blob = new Blob([png], {type: 'image/png'});
  drawing = drawing.then(async () => {
    try {
      const bmp = await createImageBitmap(blob);
      ctx2d.drawImage(bmp, 0, y);
      bmp.close();
      panel.dataset.frames = String(Number(panel.dataset.frames || 0) + 1);
    } catch {
    }
  });
}

const SEGMENTS = 'abcdefg';  // bit n of the mask is segment SEGMENTS[n]
// What a lit pattern reads as, for those who cannot see it.
const GLYPHS = {0x3f: '0', 0x06: '1', 0x5b: '2', 0x4f: '3', 0x66: '4', 0x6d: '5', 0x7d: '6',
                0x07: '7', 0x7f: '8', 0x6f: '9', 0x77: 'A', 0x7c: 'b', 0x39: 'C', 0x5e: 'd',
                0x79: 'E', 0x71: 'F'};
function digitName(segs) {
  if (!segs) return 'blank';
  return GLYPHS[segs] ?? `segments ${[...SEGMENTS].filter((_, i) => (segs >> i) & 1).join(' ')}`;
}
let lastStatus = null;
function showStatus(s) {
  lastStatus = s;
  $('#led-left').classList.toggle('on', s.leds[0]);
  $('#led-right').classList.toggle('on', s.leds[1]);
  $('#led-left').setAttribute('aria-label', `LED1 left: ${s.leds[0] ? 'on' : 'off'}`);
  $('#led-right').setAttribute('aria-label', `LED2 right: ${s.leds[1] ? 'on' : 'off'}`);
  $('#digit').setAttribute('aria-label', `Seven-segment digit: ${digitName(s.segs)}`);
  for (const g of document.querySelectorAll('#digit .seg'))
    g.classList.toggle('on', (s.segs >> SEGMENTS.indexOf(g.dataset.seg)) & 1);
  $('#digit').dataset.segs = String(s.segs);
  $('#time').textContent = s.t.toFixed(3);
  for (const k of document.querySelectorAll('.key'))
    k.classList.toggle('held', ((s.keys >> Number(k.dataset.key)) & 1) === 1);
  document.querySelector('.pb[data-button="left"]').classList.toggle('held', (s.buttons & 1) === 1);
  document.querySelector('.pb[data-button="right"]').classList.toggle('held', (s.buttons & 2) === 2);
  $('#board').dataset.held = String(s.keys);
  const unread = s.unread ?? 0;
  $('#waiting').textContent = unread ? `${unread} typed ${unread === 1 ? 'byte' : 'bytes'} waiting for the program to read ${unread === 1 ? 'it' : 'them'}` : '';
  showParts(s.parts);
  const f = $('#factor');
  f.classList.toggle('behind', s.behind);
  f.classList.toggle('halted', s.halted);
  const x = `${s.factor.toFixed(2)}× real time`;
  const gdb = s.debugger ?? 'none';
  f.dataset.debugger = gdb;
  f.textContent = s.halted ? 'core stopped: reset to restart' :
      gdb === 'waiting'    ? 'waiting for gdb' :
      gdb === 'stopped'    ? `stopped by gdb at ${s.at}, pc ${s.pc}` :
      gdb === 'running'    ? `${x} under gdb` :
      s.paused             ? 'paused' :
      s.behind             ? `${x}: the host is falling behind` :
      s.speed === 0        ? `${x} (max)` :
                             `${x} (asked ${s.speed}×)`;
  runControl();
  if (!s.paused) backNote('');
  const pause = $('#pause');
  pause.textContent = s.paused ? 'Resume' : 'Pause';
  pause.setAttribute('aria-pressed', String(s.paused));
  for (const b of document.querySelectorAll('.speed'))
    b.setAttribute('aria-pressed', String((b.dataset.x === 'max' ? 0 : Number(b.dataset.x)) === s.speed));
  const rec = $('#record');
  rec.textContent = s.recording ? 'Stop recording' : 'Record';
  rec.setAttribute('aria-pressed', String(s.recording));
  // How stale this status is, against the freshest one seen.
  const offset = Date.now() - s.w;
  link.minOffset = Math.min(link.minOffset, offset);
  const lag = (offset - link.minOffset) / 1000;
  const lagEl = $('#lag');
  lagEl.hidden = lag < 0.5;
  lagEl.textContent = `${lag.toFixed(1)} s behind`;
  document.body.dataset.lag = lag.toFixed(3);
}

// A part the program has not touched since power-on is dimmed and says so
// under it; it comes alive the moment the program uses it.
function showParts(parts) {
  for (const el of document.querySelectorAll('[data-part]')) {
    const unused = parts?.[el.dataset.part] === false;
    if (el.classList.contains('unused') === unused) continue;
    el.classList.toggle('unused', unused);
    el.querySelector(':scope > .unused-note')?.remove();
    if (unused) {
      const n = document.createElement('div');
      n.className = 'unused-note';
      n.textContent = 'not used by the program yet';
      // The board's reports under the console are the board's, not UART0's.
      el.insertBefore(n, el.querySelector(':scope > .reports'));
    }
  }
}

// --- connection state ---

function setLive(live, why) {
  link.live = live;
  $('#overlay').hidden = live;
  if (why) $('#overlay-why').textContent = why;
  // Nothing can be sent while the board is away: the controls say so.
  for (const el of document.querySelectorAll('.bar button, main button, #input'))
    if (el.id !== 'help') el.disabled = !live;
  updateDate();
  runControl();
  $('main').inert = !live;
  if (!live) {
    // Nothing known about the board's pace while it is away.
    $('#factor').textContent = '–';
    $('#lag').hidden = true;
  }
  const badge = $('#link');
  badge.textContent = live ? 'live' : 'not connected';
  badge.className = live ? 'badge ok' : 'badge bad';
}

let sound = null;
let retry = null;
let wantRecording = false;

function lost(why, again = true) {
  const ws = link.ws;
  link.ws = null;
  ws?.close();
  keyDown.clear();
  buttonDown.clear();
  for (const el of document.querySelectorAll('.down')) el.classList.remove('down');
  setLive(false, why);
  clearTimeout(retry);
  if (again) retry = setTimeout(connect, 1000);
}

function onEvent(e) {
  switch (e.type) {
    case 'hello':
      if (!sound) {
        sound = new Sound(e.rate);
        // How much has been played, for whoever looks (and the tests).
        sound.onblock = (snd) => ($('#sound').dataset.played = String(snd.played));
      }
      // A new link starts with the recent history: replace what is shown.
      pane.textContent = '';
      outTail = '';
      $('#report-list').textContent = '';
      showReportCount(0);
      setLive(true);
      if (sound.running) send({type: 'sound', on: true});
      break;
    case 'status':
      showStatus(e);
      break;
    case 'console':
      append(e.text);
      break;
    case 'console-reset':
      // The board went back: the console as it was then follows.
      pane.textContent = '';
      outTail = '';
      updateDate();
      break;
    case 'back':
      backNote(e.text);
      break;
    case 'input':
      if (e.from === 'power-on') append('\n[power-on: emulated time starts at 0]\n', 'note mark');
      else append(e.text, 'typed', `typed (${e.from})`);
      break;
    case 'recording':
      if (!wantRecording) break;
      wantRecording = false;
      download(new Blob([e.script], {type: 'text/plain'}), 'session.vbs');
      break;
    case 'error':
      note(e.text);
      break;
    case 'report':
      addReport(e.n, e.text);
      break;
    case 'taken':
      // Not again by itself: two pages would take the slot from each other.
      link.taken = true;
      lost(`${e.text}. Reload this page to use it again.`, false);
      break;
  }
}

function onBinary(buf) {
  const head = new Uint8Array(buf, 0, 4);
  if (head[0] === 1) showPanel({on: head[1] === 1, y: head[2] | (head[3] << 8), png: new Uint8Array(buf, 4)});
  else if (head[0] === 2) sound?.push(new Uint8Array(buf, 4));
}

function connect() {
  clearTimeout(retry);
  link.minOffset = Infinity;
  const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  link.ws = ws;
  link.last = Date.now();
  ws.onmessage = (m) => {
    if (link.ws !== ws) return;
    link.last = Date.now();
    if (typeof m.data === 'string') {
      for (const e of JSON.parse(m.data)) onEvent(e);
    } else {
      onBinary(m.data);
    }
  };
  ws.onclose = () => {
    if (link.ws === ws) lost('The board program is not answering. Reconnecting…');
  };
}

// A link that stops talking is as good as gone: the board says something
// at least every second.
setInterval(() => {
  if (link.live && Date.now() - link.last > 1800) lost('The board stopped answering. Reconnecting…');
}, 250);

// --- the top bar ---

function download(blob, name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

function step(ms) {
  if (!$('.step').disabled) send({type: 'step', ms: Number(ms)});
}

// Back: the board as it was that long ago, paused there. The board says so
// when its history does not reach that far.
function back(ms) {
  send({type: 'back', ms: Number(ms)});
}

function backNote(text) {
  const n = $('#back-note');
  n.hidden = !text;
  n.textContent = text;
}

// The board's reports as stderr has them ("vboard [t ms] what"), with what
// matters picked out: the time, the kind, the PC and its symbol, the address.
function parseReport(text) {
  const m = text.match(/^vboard \[([\d.]+) ms\] ([\s\S]*)$/);
  const what = m ? m[2] : text;
  const kind = /^(bad access|\d+ more bad access)/.test(what) ? 'bad access' :
      /^reset loop/.test(what)                            ? 'reset loop' :
      /taken to an empty handler/.test(what)              ? 'empty handler' :
      /^undefined instruction/.test(what)                 ? 'undefined instruction' :
      /^watchdog reset/.test(what)                        ? 'watchdog reset' :
                                                            'report';
  const word = '(0x[0-9a-f]{8})(?: \\(([^)]*)\\))?';
  // A bad access names its PC; elsewhere the first "at" is where it happened.
  let pc = what.match(new RegExp(`PC ${word}`));
  let addr = pc ? what.match(/ at (0x[0-9a-f]{8})/)?.[1] : undefined;
  pc ??= what.match(new RegExp(` at ${word}`));
  addr = what.match(/slot (0x[0-9a-f]{8})/)?.[1] ?? addr;
  return {ms: m ? m[1] : undefined, kind, pc: pc?.[1], symbol: pc?.[2], addr, text};
}

function showReportCount(n) {
  const c = $('#report-count');
  c.textContent = String(n);
  c.classList.toggle('bad', n > 0);
  const h = $('#health');
  h.hidden = n === 0;
  h.textContent = `${n} ${n === 1 ? 'report' : 'reports'}`;
}

function addReport(n, text) {
  const r = parseReport(text);
  const li = document.createElement('li');
  li.dataset.kind = r.kind;
  const facts = document.createElement('div');
  facts.className = 'facts';
  const fact = (cls, t) => {
    if (!t) return;
    const el = document.createElement('span');
    el.className = cls;
    el.textContent = t;
    facts.append(el);
  };
  fact('time', r.ms && `${r.ms} ms`);
  fact('kind', r.kind);
  fact('pc', r.pc && `PC ${r.pc}${r.symbol ? ` ${r.symbol}` : ''}`);
  fact('addr', r.addr && `address ${r.addr}`);
  const t = document.createElement('div');
  t.className = 'text';
  t.textContent = r.text;
  li.append(facts, t);
  const list = $('#report-list');
  list.prepend(li);
  while (list.children.length > 200) list.lastElementChild.remove();
  showReportCount(n);
}

// While gdb owns the run (it waits for gdb, or gdb stopped or continued the
// board) the page's Pause, Resume and Step would fight it: they are off, and
// the page says whose the run is. Speed and inputs stay the page's.
function runControl() {
  const gdb = (link.live && lastStatus?.debugger) || 'none';
  for (const b of document.querySelectorAll('#pause, .step')) b.disabled = !link.live || gdb !== 'none';
  // Nothing to go back to yet, or a recording runs (its inputs are timed from its start).
  for (const b of document.querySelectorAll('.back')) b.disabled = !link.live || gdb !== 'none' || !lastStatus?.back;
  const n = $('#gdb-note');
  n.hidden = gdb === 'none';
  n.textContent = gdb === 'waiting' ? 'Run control is gdb\'s: the board waits for it to connect and continue'
                                    : 'Run control is gdb\'s: continue, interrupt or stepi there; detach gives it back';
}

function stamp() {
  return new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19);
}

function actions() {
  $('#reset').addEventListener('click', () => {
    releaseAll();
    send({type: 'reset'});
  });
  $('#power').addEventListener('click', () => {
    releaseAll();
    send({type: 'power-cycle'});
  });
  // The start-up dialogue asks day, month, two-digit year, hour, minute and
  // second, one line each.
  $('#date').addEventListener('click', () => {
    const d = new Date();
    const answers = [
      d.getDate(), d.getMonth() + 1, d.getFullYear() % 100, d.getHours(), d.getMinutes(),
      d.getSeconds()
    ];
    type(answers.map((n) => `${n}\n`).join(''));
  });
  $('#pause').addEventListener('click', () => send({type: lastStatus?.paused ? 'resume' : 'pause'}));
  for (const b of document.querySelectorAll('.step'))
    b.addEventListener('click', () => step(b.dataset.ms));
  for (const b of document.querySelectorAll('.back'))
    b.addEventListener('click', () => back(b.dataset.ms));
  for (const b of document.querySelectorAll('.speed'))
    b.addEventListener('click', () => send({type: 'speed', x: b.dataset.x === 'max' ? 'max' : Number(b.dataset.x)}));
  $('#record').addEventListener('click', () => {
    const stop = lastStatus?.recording;
    wantRecording = !!stop;
    if (!stop) releaseAll();
    send({type: 'record', do: stop ? 'stop' : 'start'});
  });
  $('#shot').addEventListener('click', async () => {
    const res = await fetch('/panel.png', {cache: 'no-store'});
    if (res.ok) download(await res.blob(), `panel-${stamp()}.png`);
  });
  $('#savelog').addEventListener('click', () => {
    download(new Blob([pane.textContent], {type: 'text/plain'}), `console-${stamp()}.txt`);
  });
  // Snapshots go over plain HTTP: the file is larger than a page's message.
  $('#snap-save').addEventListener('click', async () => {
    const res = await fetch('/api/snapshot', {method: 'POST', headers: {'X-Vboard': '1'}});
    if (res.ok) download(await res.blob(), `board-${stamp()}.vbsnap`);
    else note(`Save snapshot: ${(await res.text()).trim()}`);
  });
  $('#snap-load').addEventListener('click', () => $('#snap-file').click());
  $('#snap-file').addEventListener('change', async (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (!file) return;
    const res = await fetch('/api/snapshot/load', {method: 'POST', headers: {'X-Vboard': '1'}, body: file});
    note(res.ok ? `Loaded the snapshot ${file.name}` : `Load snapshot: ${(await res.text()).trim()}`);
  });
  // On a phone the rarer actions wait behind More.
  const more = $('#more');
  more.addEventListener('click', () => {
    const open = !$('.bar').classList.toggle('more-open') ? false : true;
    more.setAttribute('aria-expanded', String(open));
  });
  const help = $('#help');
  help.addEventListener('click', () => {
    const box = $('#howto');
    box.hidden = !box.hidden;
    help.setAttribute('aria-expanded', String(!box.hidden));
  });
  const btn = $('#sound');
  btn.addEventListener('click', () => {
    if (!sound) return;
    sound.running ? sound.stop() : sound.start();
    send({type: 'sound', on: sound.running});
    btn.textContent = sound.running ? 'Sound: on' : 'Sound: off';
    btn.setAttribute('aria-pressed', String(sound.running));
  });
}

// --- the panel's scale ---

let scale = localStorage.getItem('vboard-scale') || 'fit';
function layout() {
  let s = Number(scale);
  if (scale === 'fit') {
    // The largest whole scale that leaves room for the keypad column (and,
    // from 1100 px, the console beside the board, wide enough for the
    // firmware's 43-column banner) and fits the window's height.
    const w = window.innerWidth, side = 250, consoleWidth = 384;
    const room = w >= 1100 ? w - consoleWidth - side - 140 : w >= 900 ? w - side - 110 : w - 40;
    const high = window.innerHeight - $('.bar').getBoundingClientRect().height - 90;
    s = Math.max(1, Math.min(4, Math.floor(room / 320), Math.floor(high / 240)));
  }
  panel.style.width = `${320 * s}px`;
  panel.dataset.scale = String(s);
  for (const b of document.querySelectorAll('.zoom'))
    b.setAttribute('aria-pressed', String(b.dataset.scale === scale));
}
for (const b of document.querySelectorAll('.zoom')) {
  b.addEventListener('click', () => {
    scale = b.dataset.scale;
    localStorage.setItem('vboard-scale', scale);
    layout();
  });
}
window.addEventListener('resize', layout);

buildKeypad();
keyboard();
consoleInput();
actions();
layout();
setLive(false, 'Connecting to the board…');
connect();
$('#board').focus({preventScroll: true});

// For the tests and whoever scripts the page.
window.vboard = {consoleOutput, link};
