// Registers: the chip's registers by block, fields decoded by the board
// (GET /api/registers). While the panel is open it refreshes twice a second,
// running or stopped; every value is what a read would give at that instant,
// taken without the read's side effects. A block whose model has no such
// read (the bridge DMA) comes with values only while the board is paused.
//
// Other parts of the page open a block with
//   document.dispatchEvent(new CustomEvent('vboard:registers', {detail: {block: 'timers'}}))
// (ids as in the JSON: intc, timers, ports, watchdog, rtc, ...). A report in
// the diagnostics list whose address lies in a block links to it: the
// blocks' bases and sizes come from the same JSON.

const REFRESH_MS = 500;

const state = {open: false, block: 'intc', timer: null, view: null, busy: false};

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('aria-') || k === 'role') e.setAttribute(k, v);
    else e[k] = v;
  }
  e.append(...children);
  return e;
}

const button = el('button', {
  id: 'registers-toggle', type: 'button', title: 'The chip\'s registers, fields decoded',
  'aria-expanded': 'false', 'aria-controls': 'registers',
}, 'Registers');
const blocks = el('div', {class: 'reg-blocks', role: 'group', 'aria-label': 'Register blocks'});
const note = el('p', {id: 'registers-note', class: 'hint', 'aria-live': 'polite'});
const table = el('table', {id: 'registers-table', 'aria-label': 'Registers of the block'});
const panel = el('section', {id: 'registers', class: 'part registers', hidden: true,
  'aria-label': 'Registers'},
el('div', {class: 'console-head'}, 'Registers ',
  el('span', {class: 'hint'}, 'read without side effects · refreshed while open')),
blocks, note, table);

function render() {
  const v = state.view;
  if (!v || !v.blocks) return;
  if (blocks.childElementCount !== v.blocks.length) {
    blocks.replaceChildren(...v.blocks.map((b) => {
      const x = el('button', {type: 'button', class: 'reg-block', title: `${b.title} at ${b.base}`}, b.id);
      x.dataset.block = b.id;
      x.addEventListener('click', () => show(b.id));
      return x;
    }));
  }
  for (const x of blocks.children) x.setAttribute('aria-pressed', String(x.dataset.block === state.block));
  const b = v.blocks.find((x) => x.id === state.block) || v.blocks[0];
  if (!b) return;
  note.textContent = b.only_stopped && !v.stopped ?
    `${b.title}: reading these registers would move the model on; pause the board to see their values.` :
    `${b.title} at ${b.base}${v.stopped ? ' · board stopped' : ''}`;
  const head = el('tr', {}, el('th', {scope: 'col'}, 'Register'), el('th', {scope: 'col'}, 'Address'),
      el('th', {scope: 'col'}, 'Value'), el('th', {scope: 'col'}, 'Fields'));
  const rows = b.registers.map((r) => {
    const fields = (r.fields || []).map((f) =>
      el('span', {class: 'reg-field'}, el('b', {}, f.name), ` ${f.value}`));
    const cell = el('td', {class: 'reg-fields'});
    fields.forEach((f, i) => cell.append(...(i ? ['; ', f] : [f])));
    const tr = el('tr', {}, el('th', {scope: 'row'}, r.name), el('td', {}, r.address),
        el('td', {class: 'reg-value'}, r.value ?? '–'), cell);
    tr.dataset.register = r.name;
    return tr;
  });
  table.replaceChildren(el('thead', {}, head), el('tbody', {}, ...rows));
}

async function refresh() {
  if (state.busy) return;
  state.busy = true;
  try {
    const res = await fetch('/api/registers', {cache: 'no-store'});
    if (res.ok) {
      state.view = await res.json();
      render();
    } else {
      note.textContent = `Registers: ${(await res.text()).trim()}`;
    }
  } catch {
    note.textContent = 'Registers: the board is not answering.';
  } finally {
    state.busy = false;
  }
}

function setOpen(open) {
  state.open = open;
  panel.hidden = !open;
  button.setAttribute('aria-expanded', String(open));
  clearInterval(state.timer);
  state.timer = null;
  if (open) {
    refresh();
    state.timer = setInterval(refresh, REFRESH_MS);
  }
}

function show(block) {
  state.block = block;
  if (!state.open) setOpen(true);
  render();
  refresh();
}

// Register blocks by address, from the board's list (it does not change).
let blockMap = null;
let mapLoading = null;

function mapOf(view) {
  return view.blocks.map((b) => {
    const lo = parseInt(b.base, 16);
    return {id: b.id, title: b.title, lo, hi: lo + parseInt(b.size, 16)};
  });
}

function loadMap() {
  if (blockMap) return Promise.resolve(blockMap);
  if (state.view?.blocks) return Promise.resolve(blockMap = mapOf(state.view));
  mapLoading ??= fetch('/api/registers', {cache: 'no-store'})
      .then((res) => (res.ok ? res.json() : null))
      .then((v) => (v?.blocks ? (blockMap = mapOf(v)) : null))
      .catch(() => null)
      .finally(() => { mapLoading = null; });
  return mapLoading;
}

// A report whose address lies in a register block gets a link to the block.
async function linkReport(li) {
  const addr = li.querySelector('.facts .addr');
  const hex = addr?.textContent.match(/0x[0-9a-f]{8}/i)?.[0];
  if (!hex || li.querySelector('.reg-link')) return;
  const map = await loadMap();
  const a = parseInt(hex, 16);
  const b = map?.find((x) => a >= x.lo && a < x.hi);
  if (!b || !li.isConnected || li.querySelector('.reg-link')) return;
  const link = el('a', {class: 'reg-link', href: '#registers',
    title: `Open the register view at ${b.title}`}, `${b.title} registers`);
  link.dataset.block = b.id;
  link.addEventListener('click', (e) => {
    e.preventDefault();
    document.dispatchEvent(new CustomEvent('vboard:registers', {detail: {block: b.id}}));
  });
  addr.after(link);
}

function watchReports() {
  const list = document.getElementById('report-list');
  if (!list) return;
  for (const li of list.children) linkReport(li);
  new MutationObserver((changes) => {
    for (const c of changes)
      for (const n of c.addedNodes) if (n.nodeName === 'LI') linkReport(n);
  }).observe(list, {childList: true});
}

const STYLE = `
.registers { grid-column: 1 / -1; }
.registers .reg-blocks { display: flex; flex-wrap: wrap; gap: 0.25em; margin: 0.4em 0; }
.registers button[aria-pressed="true"] { font-weight: bold; }
.reports .reg-link { color: #7fb8ff; }
.registers table { border-collapse: collapse; font: 12px ui-monospace, monospace; width: 100%; }
.registers th, .registers td { text-align: left; padding: 0.15em 0.5em; vertical-align: top;
  border-bottom: 1px solid #8884; }
/* On a phone, with the other secondary buttons behind More. */
@media (max-width: 700px) { .bar:not(.more-open) #registers-toggle { display: none; } }
`;

function install() {
  document.head.append(el('style', {textContent: STYLE}));
  const help = document.getElementById('help');
  help.before(button);
  const main = document.querySelector('main');
  main.append(panel);
  button.addEventListener('click', () => setOpen(!state.open));
  document.addEventListener('vboard:registers', (e) => {
    show(e.detail?.block || state.block);
    panel.scrollIntoView({block: 'nearest'});
  });
  watchReports();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', install);
else install();
