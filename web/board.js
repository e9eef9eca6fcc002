// The browser board: shows what the board pushes on /events and sends the
// inputs to /api/. The board itself runs in vboard; nothing here keeps time.
//
// A page is one ordered input channel: it gets a token from POST /api/page,
// numbers every input it sends, and the board takes them in that order
// whatever order the requests arrive in. When the page's event stream ends
// (closed, reloaded, connection lost) the board releases what it held.
import {Sound} from './sound.js';

const $ = (sel) => document.querySelector(sel);

// --- the link to the board ---

const link = {page: null, seq: 0, es: null, last: 0, live: false, minOffset: Infinity};

async function api(path, params = {}, body = undefined) {
  if (!link.page) return false;
  const q = new URLSearchParams({...params, page: link.page, seq: String(++link.seq)});
  try {
    const res = await fetch(`${path}?${q}`, {
      method: 'POST',
      headers: {'X-Vboard': '1', 'Content-Type': 'text/plain; charset=utf-8'},
      body,
    });
    if (!res.ok) note(`${path}: ${(await res.text()).trim()}`);
    return res.ok;
  } catch {
    return false;  // the overlay already tells
  }
}

// --- inputs ---

const keyDown = new Set();
function setKey(code, down) {
  if (down === keyDown.has(code)) return;
  down ? keyDown.add(code) : keyDown.delete(code);
  document.querySelector(`.key[data-key="${code}"]`)?.classList.toggle('down', down);
  api('/api/key', {key: code, down: down ? 1 : 0});
}

const buttonDown = new Set();
function setButton(name, down) {
  if (down === buttonDown.has(name)) return;
  down ? buttonDown.add(name) : buttonDown.delete(name);
  document.querySelector(`.pb[data-button="${name}"]`)?.classList.toggle('down', down);
  api('/api/button', {button: name, down: down ? 1 : 0});
}

function releaseAll() {
  for (const k of [...keyDown]) setKey(k, false);
  for (const b of [...buttonDown]) setButton(b, false);
}

function type(text) {
  return api('/api/type', {}, text);
}

// Press on pointer down, release on up or when the pointer is lost.
function holdable(el, set) {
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
    b.tabIndex = -1;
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

function append(text, cls, title) {
  const atBottom = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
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
  if (atBottom) pane.scrollTop = pane.scrollHeight;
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
    if (await type(input.value + '\n')) input.value = '';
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
  const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
  const blob = new Blob([bytes], {type: 'image/png'});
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
let lastStatus = null;
function showStatus(s) {
  lastStatus = s;
  $('#led-left').classList.toggle('on', s.leds[0]);
  $('#led-right').classList.toggle('on', s.leds[1]);
  for (const g of document.querySelectorAll('#digit .seg'))
    g.classList.toggle('on', (s.segs >> SEGMENTS.indexOf(g.dataset.seg)) & 1);
  $('#digit').dataset.segs = String(s.segs);
  $('#time').textContent = s.t.toFixed(3);
  for (const k of document.querySelectorAll('.key'))
    k.classList.toggle('held', ((s.keys >> Number(k.dataset.key)) & 1) === 1);
  document.querySelector('.pb[data-button="left"]').classList.toggle('held', (s.buttons & 1) === 1);
  document.querySelector('.pb[data-button="right"]').classList.toggle('held', (s.buttons & 2) === 2);
  $('#board').dataset.held = String(s.keys);
  const f = $('#factor');
  f.classList.toggle('behind', s.behind);
  f.classList.toggle('halted', s.halted);
  const x = `${s.factor.toFixed(2)}× real time`;
  f.textContent = s.halted ? 'core stopped: reset to restart' :
      s.paused             ? 'paused' :
      s.behind             ? `${x}: the host is falling behind` :
      s.speed === 0        ? `${x} (max)` :
                             `${x} (asked ${s.speed}×)`;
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

function showParts(parts) {
  for (const el of document.querySelectorAll('[data-part]')) {
    const present = parts[el.dataset.part] !== false;
    el.classList.toggle('absent', !present);
    el.querySelector(':scope > .absent-note')?.remove();
    if (!present) {
      const n = document.createElement('div');
      n.className = 'absent-note';
      n.textContent = 'no driver in this firmware';
      el.append(n);
    }
  }
  $('#sound').disabled = parts.sound === false;
}

// --- connection state ---

function setLive(live, why) {
  link.live = live;
  $('#overlay').hidden = live;
  if (why) $('#overlay-why').textContent = why;
  // Nothing can be sent while the board is away: the controls say so.
  for (const el of document.querySelectorAll('.bar button, main button, #input'))
    if (el.id !== 'help') el.disabled = !live || (el.id === 'sound' && el.dataset.absent === '1');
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

function lost(why) {
  if (link.es) link.es.close();
  link.es = null;
  link.page = null;
  keyDown.clear();
  buttonDown.clear();
  for (const el of document.querySelectorAll('.down')) el.classList.remove('down');
  sound?.detach();
  setLive(false, why);
  clearTimeout(retry);
  retry = setTimeout(connect, 1000);
}

async function connect() {
  clearTimeout(retry);
  let token;
  try {
    const res = await fetch('/api/page', {method: 'POST', headers: {'X-Vboard': '1'}});
    if (!res.ok) {
      const why = (await res.text()).trim();
      return lost(`The board refused this page: ${why}. Retrying…`);
    }
    token = (await res.json()).page;
  } catch {
    return lost('The board program is not answering. Reconnecting…');
  }
  link.page = token;
  link.seq = 0;
  link.minOffset = Infinity;
  const es = new EventSource(`/events?page=${token}`);
  link.es = es;
  link.last = Date.now();
  const seen = () => (link.last = Date.now());
  es.addEventListener('hello', (e) => {
    seen();
    const h = JSON.parse(e.data);
    showParts(h.parts);
    if (!sound) {
      sound = new Sound(h.rate);
      // How much has been played, for whoever looks (and the tests).
      sound.onblock = (snd) => ($('#sound').dataset.played = String(snd.played));
    }
    // A new stream starts with the recent history: replace what is shown.
    pane.textContent = '';
    setLive(true);
    $('#sound').disabled = h.parts.sound === false;
    sound.attach(token);
  });
  es.addEventListener('panel', (e) => (seen(), showPanel(JSON.parse(e.data))));
  es.addEventListener('status', (e) => (seen(), showStatus(JSON.parse(e.data))));
  es.addEventListener('console', (e) => (seen(), append(JSON.parse(e.data))));
  es.addEventListener('input', (e) => {
    seen();
    const {from, text} = JSON.parse(e.data);
    if (from === 'power-on') {
      append('\n[power-on: emulated time starts at 0]\n', 'note mark');
    } else {
      append(text, 'typed', `typed (${from})`);
    }
  });
  es.addEventListener('recording', (e) => {
    seen();
    if (!wantRecording) return;
    wantRecording = false;
    download(new Blob([JSON.parse(e.data)], {type: 'text/plain'}), 'session.vbs');
  });
  es.addEventListener('message', seen);
  es.onerror = () => {
    if (link.es === es) lost('The board program is not answering. Reconnecting…');
  };
}

// A stream that stops talking is as good as gone: the board says something
// at least every second.
setInterval(() => {
  if (link.live && Date.now() - link.last > 1800) lost('The board stopped answering. Reconnecting…');
}, 250);

window.addEventListener('pagehide', () => {
  if (!link.page) return;
  fetch(`/api/bye?page=${link.page}`, {method: 'POST', headers: {'X-Vboard': '1'}, keepalive: true});
});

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
  api('/api/step', {ms});
}

function stamp() {
  return new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19);
}

function actions() {
  $('#reset').addEventListener('click', () => {
    releaseAll();
    api('/api/reset');
  });
  $('#power').addEventListener('click', () => {
    releaseAll();
    api('/api/power-cycle');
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
  $('#pause').addEventListener('click', () => api(lastStatus?.paused ? '/api/resume' : '/api/pause'));
  for (const b of document.querySelectorAll('.step'))
    b.addEventListener('click', () => step(b.dataset.ms));
  for (const b of document.querySelectorAll('.speed'))
    b.addEventListener('click', () => api('/api/speed', {x: b.dataset.x}));
  $('#record').addEventListener('click', () => {
    const stop = lastStatus?.recording;
    wantRecording = !!stop;
    if (!stop) releaseAll();
    api('/api/record', {do: stop ? 'stop' : 'start'});
  });
  $('#shot').addEventListener('click', async () => {
    const res = await fetch('/panel.png', {cache: 'no-store'});
    if (res.ok) download(await res.blob(), `panel-${stamp()}.png`);
  });
  $('#savelog').addEventListener('click', () => {
    download(new Blob([pane.textContent], {type: 'text/plain'}), `console-${stamp()}.txt`);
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
    // from 1300 px, the console beside the board) and fits the window's height.
    const w = window.innerWidth, side = 250;
    const room = w >= 1300 ? w - 360 - side - 100 : w >= 900 ? w - side - 110 : w - 70;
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
