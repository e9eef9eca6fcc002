// The browser board: shows what the board pushes on /events and sends the
// inputs as POSTs. The board itself runs in vboard; nothing here keeps time.
import {Sound} from './sound.js';

const $ = (sel) => document.querySelector(sel);

// --- inputs ---

async function post(path, body, type = 'application/x-www-form-urlencoded') {
  try {
    const res = await fetch(path, {
      method: 'POST',
      headers: {'X-Vboard': '1', 'Content-Type': type},
      body,
    });
    if (!res.ok) note(`${path}: ${(await res.text()).trim()}`);
    return res.ok;
  } catch {
    return false;  // the link badge already tells
  }
}

const keyDown = new Set();
function setKey(code, down) {
  if (down === keyDown.has(code)) return;
  down ? keyDown.add(code) : keyDown.delete(code);
  document.querySelector(`.key[data-key="${code}"]`)?.classList.toggle('down', down);
  post('/key', new URLSearchParams({key: code, down: down ? 1 : 0}));
}

const buttonDown = new Set();
function setButton(name, down) {
  if (down === buttonDown.has(name)) return;
  down ? buttonDown.add(name) : buttonDown.delete(name);
  document.querySelector(`.pb[data-button="${name}"]`)?.classList.toggle('down', down);
  post('/button', new URLSearchParams({button: name, down: down ? 1 : 0}));
}

function releaseAll() {
  for (const k of [...keyDown]) setKey(k, false);
  for (const b of [...buttonDown]) setButton(b, false);
}

function type(text) {
  return post('/type', text, 'text/plain; charset=utf-8');
}

// Press on pointer down, release on up or when the pointer is lost.
function holdable(el, set) {
  el.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    el.setPointerCapture?.(e.pointerId);
    $('#board').focus({preventScroll: true});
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

const buttonKeys = {
  ArrowLeft: 'left',
  q: 'left',
  ArrowRight: 'right',
  w: 'right'
};

function keyboard() {
  const board = $('#board');
  const onKey = (e, down) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (/^[0-9a-f]$/.test(k)) {
      if (!e.repeat || !down) setKey(parseInt(k, 16), down);
    } else if (buttonKeys[k]) {
      if (!e.repeat || !down) setButton(buttonKeys[k], down);
    } else {
      return;
    }
    e.preventDefault();
  };
  board.addEventListener('keydown', (e) => onKey(e, true));
  board.addEventListener('keyup', (e) => onKey(e, false));
  board.addEventListener('focus', () => board.classList.add('focused'));
  board.addEventListener('blur', () => {
    board.classList.remove('focused');
    releaseAll();
  });
  window.addEventListener('blur', releaseAll);
}

// --- console pane ---

const pane = $('#console');
const MAX_PANE = 200000;

function append(text, cls) {
  const atBottom = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
  if (cls) {
    const span = document.createElement('span');
    span.className = cls;
    span.textContent = text;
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

function consoleInput() {
  $('#line').addEventListener('submit', async (e) => {
    e.preventDefault();
    const input = $('#input');
    const line = input.value;
    if (await type(line + '\n')) {
      append(line + '\n', 'typed');
      input.value = '';
    }
  });
}

// --- what the board shows ---

const panel = $('#panel');
const ctx2d = panel.getContext('2d');
const image = ctx2d.createImageData(320, 240);

// 4-bit grey levels, two per byte (even x high), 0 white .. 15 black; drawn
// as the board's own PNG draws them: 255 - 17 * level.
function showPanel({on, px}) {
  $('.lcd').classList.toggle('off', !on);
  const bin = atob(px);
  const d = image.data;
  for (let i = 0, p = 0; i < bin.length; i++) {
    const b = bin.charCodeAt(i);
    const g0 = 255 - 17 * (b >> 4), g1 = 255 - 17 * (b & 15);
    d[p] = d[p + 1] = d[p + 2] = g0;
    d[p + 3] = 255;
    p += 4;
    d[p] = d[p + 1] = d[p + 2] = g1;
    d[p + 3] = 255;
    p += 4;
  }
  ctx2d.putImageData(image, 0, 0);
  panel.dataset.frames = String(Number(panel.dataset.frames || 0) + 1);
}

const SEGMENTS = 'abcdefg';  // bit n of the mask is segment SEGMENTS[n]
function showStatus(s) {
  $('#led-left').classList.toggle('on', s.leds[0]);
  $('#led-right').classList.toggle('on', s.leds[1]);
  for (const g of document.querySelectorAll('#digit .seg'))
    g.classList.toggle('on', (s.segs >> SEGMENTS.indexOf(g.dataset.seg)) & 1);
  $('#digit').dataset.segs = String(s.segs);
  $('#time').textContent = s.t.toFixed(3);
  const f = $('#factor');
  f.classList.toggle('behind', s.behind);
  f.classList.toggle('halted', s.halted);
  const x = `${s.factor.toFixed(2)}×`;
  f.textContent = s.halted ? 'core stopped: reset to restart' :
      s.behind             ? `${x} real time: the host is falling behind` :
                  s.paced ? `${x} real time` :
                            `${x} real time (fast)`;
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

let sound = null;
function connect() {
  const link = $('#link');
  const es = new EventSource('/events');
  let first = true;
  es.addEventListener('hello', (e) => {
    const h = JSON.parse(e.data);
    showParts(h.parts);
    if (!sound) {
      sound = new Sound(h.rate);
      // How much has been played, for whoever looks (and the tests).
      sound.onblock = (snd) => ($('#sound').dataset.played = String(snd.played));
    }
    link.textContent = 'live';
    link.className = 'badge ok';
    // A new stream starts with the recent console: replace what is shown.
    if (!first) pane.textContent = '';
    first = false;
  });
  es.addEventListener('panel', (e) => showPanel(JSON.parse(e.data)));
  es.addEventListener('status', (e) => showStatus(JSON.parse(e.data)));
  es.addEventListener('console', (e) => append(JSON.parse(e.data)));
  es.onerror = () => {
    link.textContent = es.readyState === EventSource.CLOSED ? 'board gone' : 'reconnecting';
    link.className = 'badge bad';
  };
}

// --- the top bar ---

function actions() {
  $('#reset').addEventListener('click', () => {
    releaseAll();
    post('/reset', '').then((ok) => ok && note('reset'));
  });
  // The start-up dialogue asks day, month, two-digit year, hour, minute and
  // second, one line each.
  $('#date').addEventListener('click', () => {
    const d = new Date();
    const answers = [
      d.getDate(), d.getMonth() + 1, d.getFullYear() % 100, d.getHours(), d.getMinutes(),
      d.getSeconds()
    ];
    const text = answers.map((n) => `${n}\n`).join('');
    type(text).then((ok) => ok && append(answers.join(' ') + '\n', 'typed'));
  });
  const btn = $('#sound');
  btn.addEventListener('click', () => {
    if (!sound) return;
    sound.running ? sound.stop() : sound.start();
    btn.textContent = sound.running ? 'Sound: on' : 'Sound: off';
    btn.setAttribute('aria-pressed', String(sound.running));
  });
}

buildKeypad();
keyboard();
consoleInput();
actions();
connect();
$('#board').focus({preventScroll: true});
