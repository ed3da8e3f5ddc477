// The page's behaviour: the editor, the request to /api/estimate built from
// the SMILES box, the drawing or a chosen file, and the answer shown as a
// table, a plot of estimated against measured values, and TSV/CSV downloads.
// Everything it loads comes from the serving host.
import * as OCL from './vendor/openchemlib.js';

const $ = (id) => document.getElementById(id);
let editor = null;
let lastRequest = null;  // the body of the last estimate, for the downloads
let lastDrawings = [];   // per entry: a function that draws it, or null

function setStatus(text, error = false) {
  $('status').textContent = text;
  $('status').className = error ? 'error' : '';
}

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

async function loadModels() {
  const r = await fetch('api/models');
  const j = await r.json();
  const sel = $('model');
  sel.innerHTML = '';
  for (const m of j.models) {
    const o = document.createElement('option');
    o.value = m.name;
    o.textContent = m.name;
    o.dataset.info = `${m.molecules} molecules, ${m.localModels} local models, measured ${m.minValue.toFixed(2)} to ${m.maxValue.toFixed(2)}`;
    sel.appendChild(o);
  }
  const show = () => { $('modelinfo').textContent = sel.selectedOptions[0]?.dataset.info ?? ''; };
  sel.onchange = show;
  show();
}

async function startEditor() {
  try {
    // The editor's toolbar images come with the library's resource file.
    await OCL.Resources.registerFromUrl('vendor/resources.json');
    editor = new OCL.CanvasEditor($('editor'));
  } catch (e) {
    $('editor').textContent = 'The editor could not start: ' + e.message;
  }
}

// The lines of the SMILES box as molecules: "SMILES [name]".
function smilesLines(text) {
  return text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l && !l.startsWith('#')).map((l) => {
    const cut = l.search(/\s/);
    return cut < 0 ? { smiles: l } : { smiles: l.slice(0, cut), name: l.slice(cut).trim() };
  });
}

// The molfile blocks of SD text, one a record.
function sdRecords(text) {
  const out = [];
  let cur = [];
  for (const line of text.split(/\r?\n/)) {
    if (line.startsWith('$$$$')) { out.push(cur.join('\n')); cur = []; } else cur.push(line);
  }
  if (cur.join('').trim()) out.push(cur.join('\n'));
  return out.map((r) => { const end = r.indexOf('M  END'); return end < 0 ? r : r.slice(0, end + 6); });
}

function drawSvg(mol) {
  return mol.toSVG(170, 120, undefined, { autoCrop: true, autoCropMargin: 8, suppressChiralText: true });
}

function smilesDrawing(s) {
  return () => drawSvg(OCL.Molecule.fromSmiles(s));
}

function molfileDrawing(m) {
  return () => drawSvg(OCL.Molecule.fromMolfile(m));
}

// The request of the SMILES box (or, when it is empty, of the drawing).
function boxRequest() {
  let mols = smilesLines($('smiles').value);
  if (mols.length === 0 && editor) {
    const s = editor.getMolecule().toSmiles();
    if (s) mols = [{ smiles: s, name: 'drawing' }];
  }
  if (mols.length === 0) return null;
  return { body: { model: $('model').value, molecules: mols }, drawings: mols.map((m) => smilesDrawing(m.smiles)) };
}

// The request of a chosen file, by its name's extension.
function fileRequest(name, text) {
  const model = $('model').value;
  if (/\.(sdf|sd|mol)$/i.test(name)) {
    return { body: { model, sdf: text }, drawings: sdRecords(text).map(molfileDrawing) };
  }
  if (/\.csv$/i.test(name)) return { body: { model, csv: text }, drawings: [] };
  const mols = smilesLines(text);
  return { body: { model, molecules: mols }, drawings: mols.map((m) => smilesDrawing(m.smiles)) };
}

function warningsInWords(r) {
  if (r.status !== 0) return escapeHtml(r.message);
  const w = [];
  const n = (k, one, many) => (k === 1 ? `1 ${one}` : `${k} ${many}`);
  if (r.acids > 0 && r.bases > 0 && r.source !== 'database') {
    w.push(`${n(r.acids, 'acid', 'acid')} and ${n(r.bases, 'basic group', 'basic groups')} (potential zwitterion): may be more hydrophilic than calculated`);
  } else if (r.acids > 0 && r.source !== 'database') {
    w.push(`${n(r.acids, 'acid group', 'acid groups')}: may be more hydrophilic than calculated`);
  } else if (r.bases > 0 && r.source !== 'database') {
    w.push(`${n(r.bases, 'basic group', 'basic groups')}: may be more hydrophilic than calculated`);
  }
  if (r.isotopes > 0) w.push(`${n(r.isotopes, 'isotope-labelled centre', 'isotope-labelled centres')}: estimated for the natural isotopes`);
  // A database value is the measured value itself: its domain says nothing of it.
  const outside = [];
  if (r.source !== 'database') {
    if (r.highLeverage) outside.push(`leverage ${r.leverage}`);
    if (r.outsideRange) outside.push('beyond the measured values');
  }
  if (outside.length) w.push(`outside the model's domain (${outside.join(', and ')}): less reliable`);
  return w.map(escapeHtml).join('<br>') || '—';
}

function showResults(results) {
  const body = $('results').querySelector('tbody');
  body.innerHTML = '';
  results.forEach((r, i) => {
    const tr = document.createElement('tr');
    if (r.status !== 0) tr.className = 'failed';
    let drawing = '';
    const draw = lastDrawings[i] ?? (r.smiles ? smilesDrawing(r.smiles) : null);
    if (draw) { try { drawing = draw(); } catch (e) { drawing = ''; } }
    const badge = r.source ? `<span class="badge ${r.source}">${r.source}</span>` : '<span class="badge error">error</span>';
    tr.innerHTML = `<td>${r.entry}</td><td class="drawing">${drawing}</td><td>${escapeHtml(r.name || r.smiles)}</td>` +
      `<td>${escapeHtml(r.formula)}</td><td class="value">${r.best === null ? '' : r.best.toFixed(2)}</td>` +
      `<td>${badge}</td><td>${r.localModel ?? ''}</td><td>${r.measured === null ? '' : r.measured.toFixed(2)}</td>` +
      `<td class="warnings">${warningsInWords(r)}</td>`;
    tr.title = r.text.replace(/<[^>]+>/g, '');
    body.appendChild(tr);
  });
  $('output').hidden = false;
  showPlot(results);
}

// Estimated against measured, for the molecules that have both.
function showPlot(results) {
  const pts = results.filter((r) => r.status === 0 && Number.isFinite(r.measured) && Number.isFinite(r.best));
  $('plotbox').hidden = pts.length === 0;
  if (pts.length === 0) return;
  const vals = pts.flatMap((p) => [p.best, p.measured]);
  let lo = Math.floor(Math.min(...vals)), hi = Math.ceil(Math.max(...vals));
  if (hi - lo < 2) { lo -= 1; hi += 1; }
  const S = 360, M = 40, W = S - 2 * M;
  const x = (v) => M + ((v - lo) / (hi - lo)) * W;
  const y = (v) => S - M - ((v - lo) / (hi - lo)) * W;
  let svg = `<rect x="${M}" y="${M}" width="${W}" height="${W}" fill="none" stroke="#999"/>`;
  svg += `<line x1="${x(lo)}" y1="${y(lo)}" x2="${x(hi)}" y2="${y(hi)}" stroke="#bbb" stroke-dasharray="4 3"/>`;
  // Ticks at 1, 2 or 5 times a power of ten: at most some 12 of them.
  let step = 1;
  while ((hi - lo) / step > 12) step *= String(step)[0] === '2' ? 2.5 : 2;
  for (let t = Math.ceil(lo / step) * step; t <= hi; t += step) {
    svg += `<text x="${x(t)}" y="${S - M + 14}" font-size="10" text-anchor="middle">${t}</text>`;
    svg += `<text x="${M - 6}" y="${y(t) + 3}" font-size="10" text-anchor="end">${t}</text>`;
  }
  svg += `<text x="${S / 2}" y="${S - 6}" font-size="12" text-anchor="middle">measured log Kow</text>`;
  svg += `<text x="12" y="${S / 2}" font-size="12" text-anchor="middle" transform="rotate(-90 12 ${S / 2})">estimated log Kow</text>`;
  const colour = { database: '#2a7', local: '#27a', global: '#a72' };
  for (const p of pts) {
    svg += `<circle class="point" cx="${x(p.measured).toFixed(1)}" cy="${y(p.best).toFixed(1)}" r="3.5" fill="${colour[p.source]}"><title>${escapeHtml(p.name)}</title></circle>`;
  }
  $('plot').innerHTML = svg;
  const rmse = Math.sqrt(pts.reduce((s, p) => s + (p.best - p.measured) ** 2, 0) / pts.length);
  $('rmse').textContent = `RMSE ${rmse.toFixed(2)} (${pts.length} molecules)`;
}

async function estimate(req) {
  if (!req) { setStatus('Type or draw a molecule first.', true); return; }
  setStatus('Estimating…');
  const t0 = performance.now();
  try {
    const r = await fetch('api/estimate', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(req.body) });
    const j = await r.json();
    if (!r.ok) { setStatus(j.error || `the server answered ${r.status}`, true); return; }
    lastRequest = req.body;
    lastDrawings = req.drawings;
    showResults(j.results);
    const failed = j.results.filter((x) => x.status !== 0).length;
    setStatus(`${j.results.length} molecules with ${j.model} in ${Math.round(performance.now() - t0)} ms` + (failed ? `, ${failed} failed` : ''));
  } catch (e) {
    setStatus('No answer from the server: ' + e.message, true);
  }
}

async function tableText() {
  const r = await fetch('api/estimate?format=tsv', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(lastRequest) });
  if (!r.ok) throw new Error(`the server answered ${r.status}`);
  return r.text();
}

function download(name, type, text) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type }));
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

function tsvToCsv(tsv) {
  const q = (c) => (/[",\n]/.test(c) ? '"' + c.replace(/"/g, '""') + '"' : c);
  return tsv.split('\n').map((l) => (l === '' ? '' : l.split('\t').map(q).join(','))).join('\n');
}

window.addEventListener('DOMContentLoaded', async () => {
  await startEditor();
  $('fromdrawing').onclick = () => {
    const s = editor ? editor.getMolecule().toSmiles() : '';
    if (s) $('smiles').value = ($('smiles').value.trim() ? $('smiles').value.trimEnd() + '\n' : '') + s;
  };
  $('estimate').onclick = () => estimate(boxRequest());
  $('file').onchange = async () => {
    const f = $('file').files[0];
    if (f) estimate(fileRequest(f.name, await f.text()));
  };
  $('tsv').onclick = async () => download('results.tsv', 'text/tab-separated-values', await tableText());
  $('csv').onclick = async () => download('results.csv', 'text/csv', tsvToCsv(await tableText()));
  try {
    await loadModels();
    setStatus('Ready.');
  } catch (e) {
    setStatus('The models could not be listed: ' + e.message, true);
  }
});
