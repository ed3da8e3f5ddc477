// Why a value: the explanation of one clicked molecule, asked of the API for
// it alone. A bar chart of its largest terms (the rest summed as "other"),
// the intercept and the total, the shown value; the atoms of the hovered,
// focused or selected term marked in the molecule's drawing; and its
// nearest measured molecules, drawn small. Everything drawn here is plain
// SVG written by this file (the drawings of molecules by the editor's
// library).
import * as OCL from './vendor/openchemlib.js';

export const TOP_TERMS = 12;     // terms drawn one by one; the rest make "other"
export const MIN_GROUPS = 3;     // terms with atoms drawn, at least (when there are)
export const NEIGHBOURS = 5;     // nearest measured molecules asked for

const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
const round2 = (v) => Math.round(v * 100) / 100;
const signed = (v) => (v > 0 ? '+' : v < 0 ? '−' : '') + Math.abs(v).toFixed(2);

// The bars of an explained result: the intercept, the TOP_TERMS largest
// terms (and groups beyond them, see MIN_GROUPS), the others in one bar, then what turns the model's value into the
// shown one (the measured value of a database molecule, a refined model's
// correction) where they differ; their sum is the shown value. Each bar:
// {kind, label, value, atoms}.
export function explanationBars(r, shown) {
  const x = r.explanation;
  const local = x.localIntercept !== null && x.localIntercept !== undefined;
  const share = (t) => (local ? t.local : t.global);
  const model = local ? r.local : r.global;
  const terms = x.terms.map((t) => ({ kind: 'term', label: t.label, value: share(t), atoms: t.atoms || [] }))
    .filter((t) => t.value !== 0)
    .sort((a, b) => Math.abs(b.value) - Math.abs(a.value));
  const bars = [{ kind: 'intercept', label: local ? `intercept (local model ${r.localModel})` : 'intercept (global model)',
    value: local ? x.localIntercept : x.globalIntercept, atoms: [] }];
  // The path counts often outweigh every group: the largest groups (terms
  // with atoms) come along to make MIN_GROUPS at least.
  const top = terms.slice(0, TOP_TERMS);
  const groups = top.filter((t) => t.atoms.length).length;
  const extra = terms.slice(TOP_TERMS).filter((t) => t.atoms.length).slice(0, Math.max(0, MIN_GROUPS - groups));
  bars.push(...top, ...extra);
  const rest = terms.slice(TOP_TERMS).filter((t) => !extra.includes(t));
  if (rest.length) {
    bars.push({ kind: 'other', label: `other (${rest.length} terms)`, value: rest.reduce((s, t) => s + t.value, 0), atoms: [] });
  }
  const change = round2(shown - model);
  if (change !== 0) {
    const label = r.source === 'database' ? 'measured value instead (database)' : 'refinement';
    bars.push({ kind: 'change', label, value: change, atoms: [] });
  }
  return bars;
}

// --- Which atom of the drawing is which atom of the input -------------------

// The atoms of a molfile's atom block: symbol, and whether the drawing's
// library takes it for a plain hydrogen (no isotope, no charge).
function molfileAtoms(text) {
  const lines = text.split(/\r?\n/);
  if (lines.length < 4 || /V3000/.test(lines[3])) return null;
  const n = parseInt(lines[3].slice(0, 3), 10);
  if (!(n > 0) || lines.length < 4 + n) return null;
  const atoms = [];
  for (let i = 0; i < n; i++) {
    const l = lines[4 + i];
    const symbol = l.slice(31, 34).trim();
    const mass = parseInt(l.slice(34, 36), 10) || 0, charge = parseInt(l.slice(36, 39), 10) || 0;
    atoms.push({ symbol, plainH: symbol === 'H' && mass === 0 && charge === 0 });
  }
  // Isotopes and charges given on M lines.
  for (const l of lines) {
    if (!/^M {2}(ISO|CHG)/.test(l)) continue;
    const f = l.slice(9).trim().split(/\s+/).map(Number);
    for (let k = 1; k + 1 < f.length; k += 2) if (atoms[f[k] - 1] && f[k + 1] !== 0) atoms[f[k] - 1].plainH = false;
  }
  return atoms;
}

// The atoms of a SMILES in the order written: bracket atoms and the
// organic subset.
function smilesAtoms(smiles) {
  const atoms = [];
  for (const m of smiles.matchAll(/\[([^\]]*)\]|Br|Cl|[BCNOPSFIbcnops*]/g)) {
    if (m[1] === undefined) {
      atoms.push({ symbol: m[0], plainH: false });
      continue;
    }
    const b = /^(\d*)([A-Z][a-z]?|[a-z][a-z]?|\*)(.*)$/.exec(m[1]);
    if (!b) return null;
    let symbol = b[2];
    // "[Hg]" is mercury, "[nH]" an aromatic n with its hydrogen.
    if (/^[a-z]{2}$/.test(symbol) && !['se', 'as', 'te'].includes(symbol)) symbol = symbol[0];
    atoms.push({ symbol, plainH: symbol === 'H' && !b[1] && !/[+-]/.test(b[3]) });
  }
  return atoms;
}

// For each input atom, the number of the drawing's atom for it, or null
// when they cannot be matched. The drawing's library moves plain hydrogens
// behind the other atoms, each in turn swapped with the last other atom;
// every atom is then checked by its element.
export function drawingAtoms(kind, text, mol) {
  const atoms = kind === 'sdf' ? molfileAtoms(text) : smilesAtoms(text);
  if (!atoms || atoms.length === 0) return null;
  const order = atoms.map((a, i) => i);
  let last = order.length - 1;
  while (last >= 0 && atoms[order[last]].plainH) last--;
  for (let i = 0; i < last; i++) {
    if (!atoms[order[i]].plainH) continue;
    [order[i], order[last]] = [order[last], order[i]];
    do last--; while (last >= 0 && atoms[order[last]].plainH);
  }
  const map = new Array(atoms.length);
  order.forEach((input, at) => { map[input] = at; });
  const element = (s) => (s === '*' ? '?' : s[0].toUpperCase() + s.slice(1).toLowerCase());
  for (let i = 0; i < atoms.length; i++) {
    if (atoms[i].plainH) continue;
    if (map[i] >= mol.getAllAtoms()) return null;
    const label = mol.getAtomLabel(map[i]);
    if (label !== element(atoms[i].symbol) && !(atoms[i].symbol === '*' && mol.getAtomicNo(map[i]) === 0) &&
        !(['D', 'T'].includes(atoms[i].symbol) && label === 'H')) return null;
  }
  return map;
}

// --- Drawing ------------------------------------------------------------------

// crop: cut to the molecule at the library's bond length, else fitted to
// the size given.
function drawing(mol, id, width, height, crop = true) {
  return mol.toSVG(width, height, id, {
    autoCrop: crop, autoCropMargin: 10, suppressChiralText: true, suppressCIPParity: true, suppressESR: true,
    noStereoProblem: true,
  });
}

// Marks the drawing's atoms (and the bonds between them) of one term.
function mark(box, mol, id, atoms) {
  for (const el of box.querySelectorAll('.marked')) {
    el.classList.remove('marked');
    el.setAttribute('opacity', '0');
  }
  const on = new Set(atoms);
  for (const a of on) {
    const c = box.querySelector(`circle[id="${id}:Atom:${a}"]`);
    if (c) { c.classList.add('marked'); c.setAttribute('opacity', '0.55'); }
  }
  for (let b = 0; b < mol.getAllBonds(); b++) {
    if (!on.has(mol.getBondAtom(0, b)) || !on.has(mol.getBondAtom(1, b))) continue;
    const l = box.querySelector(`line[id="${id}:Bond:${b}"]`);
    if (l) { l.classList.add('marked'); l.setAttribute('opacity', '0.55'); }
  }
}

// The chart: one row a bar, positive and negative in two colours from one
// zero line, the total last.
function chart(bars, total) {
  const ROW = 22, LABEL = 300, BAR = 190, TEXT = 56, TOP = 6;
  const rows = bars.length + 1;
  const height = TOP + rows * ROW + 8;
  const width = LABEL + 10 + BAR + TEXT + 6;
  let lo = Math.min(0, total), hi = Math.max(0, total), run = 0;
  for (const b of bars) { run += b.value; lo = Math.min(lo, b.value, run); hi = Math.max(hi, b.value, run); }
  if (hi - lo < 1e-9) hi = lo + 1;
  const x = (v) => LABEL + 10 + ((v - lo) / (hi - lo)) * BAR;
  const cut = (s) => (s.length > 44 ? s.slice(0, 43) + '…' : s);
  let svg = `<svg id="explainchart" xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" role="list" aria-label="The shares of the value">`;
  svg += `<line x1="${x(0)}" y1="${TOP - 2}" x2="${x(0)}" y2="${height - 4}" stroke="#888"/>`;
  bars.forEach((b, k) => {
    const y = TOP + k * ROW;
    const cls = b.kind === 'term' ? (b.value >= 0 ? 'pos' : 'neg') : b.kind;
    const x0 = Math.min(x(0), x(b.value)), w = Math.max(1, Math.abs(x(b.value) - x(0)));
    const tip = `${b.label}: ${signed(b.value)}` + (b.atoms.length ? ` (atoms ${b.atoms.map((a) => a + 1).join(', ')})` : '');
    svg += `<g class="bar ${cls}" data-index="${k}" data-value="${b.value}" tabindex="0" role="listitem" aria-label="${escapeHtml(tip)}">` +
      `<title>${escapeHtml(tip)}</title><rect class="hit" x="0" y="${y}" width="${width}" height="${ROW}" fill="transparent"/>` +
      `<text x="${LABEL}" y="${y + 15}" text-anchor="end" font-size="13">${escapeHtml(cut(b.label))}</text>` +
      `<rect class="shape" x="${x0.toFixed(1)}" y="${y + 4}" width="${w.toFixed(1)}" height="${ROW - 8}"/>` +
      `<text x="${LABEL + 10 + BAR + TEXT}" y="${y + 15}" text-anchor="end" font-size="13">${signed(b.value)}</text></g>`;
  });
  const y = TOP + bars.length * ROW;
  const x0 = Math.min(x(0), x(total)), w = Math.max(1, Math.abs(x(total) - x(0)));
  svg += `<g class="bar total" data-value="${total}"><line x1="${LABEL + 10}" y1="${y + 1}" x2="${LABEL + BAR + 10}" y2="${y + 1}" stroke="#bbb"/>` +
    `<text x="${LABEL}" y="${y + 16}" text-anchor="end" font-size="13" font-weight="bold">log Kow</text>` +
    `<rect class="shape" x="${x0.toFixed(1)}" y="${y + 4}" width="${w.toFixed(1)}" height="${ROW - 8}"/>` +
    `<text x="${LABEL + 10 + BAR + TEXT}" y="${y + 16}" text-anchor="end" font-size="13" font-weight="bold">${total.toFixed(2)}</text></g>`;
  return svg + '</svg>';
}

// Shows the explanation `r` (an API result with explanation and
// neighbours) of the molecule drawn from `text` (a molfile for kind 'sdf',
// else a SMILES) in `box`, its value as shown being `shown`.
export function showExplanation(box, r, kind, text, shown) {
  const title = box.querySelector('#explaintitle');
  const body = box.querySelector('#explainbody');
  title.textContent = `Why ${shown.toFixed(2)}: ${r.name || r.smiles || `entry ${r.entry}`}`;
  if (r.status !== 0 || !r.explanation) {
    body.innerHTML = `<p>${escapeHtml(r.message || 'No explanation for this molecule.')}</p>`;
    return;
  }
  let mol = null, map = null;
  try {
    mol = kind === 'sdf' ? OCL.Molecule.fromMolfile(text) : OCL.Molecule.fromSmiles(text);
    map = drawingAtoms(kind, text, mol);
  } catch (e) {
    mol = null;
  }
  const bars = explanationBars(r, shown);
  const source = r.source === 'local' ? `local model ${r.localModel}` : r.source === 'database' ? 'the database' :
    'the global model';
  const explained = r.explanation.localIntercept !== null ? 'the local model' : 'the global model';
  body.innerHTML = `<div class="explain-main"><div id="explaindrawing">${mol ? drawing(mol, 'explained', 320, 260, false) : ''}</div>` +
    `<div class="explain-chart">${chart(bars, shown)}</div></div>` +
    `<p class="explain-note">The value comes from ${source}; the bars are the shares of ${explained}'s value, ` +
    `each a descriptor's count times its coefficient, largest first. Point at a bar, or select it (Tab, Enter), ` +
    `to mark its atoms in the drawing.${mol && !map ? ' (The atoms cannot be marked in this drawing.)' : ''}</p>` +
    `<h3>Nearest measured molecules</h3><ol id="neighbours"></ol>`;
  const draw = box.querySelector('#explaindrawing');
  const atomsOf = (b) => (map ? b.atoms.map((a) => map[a]).filter((a) => a !== undefined) : []);
  let selected = null;
  const show = (g) => {
    const b = g ? bars[Number(g.dataset.index)] : null;
    if (mol) mark(draw, mol, 'explained', b ? atomsOf(b) : []);
  };
  for (const g of box.querySelectorAll('#explainchart g.bar[data-index]')) {
    const select = () => {
      selected = selected === g ? null : g;
      for (const o of box.querySelectorAll('#explainchart g.bar.selected')) o.classList.remove('selected');
      if (selected) selected.classList.add('selected');
      g.setAttribute('aria-pressed', String(selected === g));
      show(selected);
    };
    g.addEventListener('mouseenter', () => show(g));
    g.addEventListener('mouseleave', () => show(selected));
    g.addEventListener('focus', () => show(g));
    g.addEventListener('blur', () => show(selected));
    g.addEventListener('click', select);
    g.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); select(); }
    });
  }
  const list = box.querySelector('#neighbours');
  for (const n of r.neighbours || []) {
    const li = document.createElement('li');
    let svg = '';
    try { svg = n.smiles ? drawing(OCL.Molecule.fromSmiles(n.smiles), `near${n.molecule}`, 150, 110) : ''; } catch (e) { svg = ''; }
    li.innerHTML = `${svg}<span class="near-name">${escapeHtml(n.name || n.smiles || n.formula)}</span>` +
      `<span>measured ${n.measured.toFixed(2)}, distance ${n.distance.toFixed(2)}</span>`;
    li.title = `${n.smiles} (${n.formula}), database molecule ${n.molecule}`;
    list.appendChild(li);
  }
  if (!list.children.length) list.outerHTML = '<p>None asked for.</p>';
}
