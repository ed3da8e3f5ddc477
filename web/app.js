// The page's behaviour: the editor, a job built from the SMILES box, the
// drawing or a chosen file, sent to /api/estimate in parts with a progress
// bar and a Stop button, and the answers shown as a paged table, a plot of
// estimated against measured values, downloads (CSV, TSV, SD, JSON), and
// for a clicked row why its value is what it is (explain.js).
// Everything it loads comes from the serving host.
import * as OCL from './vendor/openchemlib.js';
import {
  fileText, formatOf, sdRecords, molfileOf, smilesLines, tableRows, guessColumns, tableRecords, tableHeader,
  cutParts, resultsCsv, resultsJson, resultsSdf,
} from './formats.js';
import { showExplanation, NEIGHBOURS } from './explain.js';

const $ = (id) => document.getElementById(id);
const PAGE_ROWS = 100;        // table rows drawn at once
const PART_MOLECULES = 500;   // molecules a request, at most (and the server's limit)
const IN_FLIGHT = 4;          // requests under way at once
let editor = null;
let limits = { molecules: 10000, bytes: 8 << 20 };
let job = null;      // the job on screen: its records, parts and results
let page = 0;        // the table page shown

function setStatus(text, error = false) {
  $('status').textContent = text;
  $('status').className = error ? 'error' : '';
}

const plural = (n, one, many = one + 's') => `${n.toLocaleString('en')} ${n === 1 ? one : many}`;

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function bytesText(b) {
  return b >= 1 << 20 ? `${(b / (1 << 20)).toFixed(b % (1 << 20) ? 1 : 0)} MB` : `${Math.round(b / 1024)} kB`;
}

async function loadModels() {
  const r = await fetch('api/models');
  const j = await r.json();
  if (j.limits) limits = j.limits;
  const sel = $('model');
  sel.innerHTML = '';
  for (const m of j.models) {
    const o = document.createElement('option');
    o.value = m.name;
    o.textContent = m.name;
    o.dataset.info = `${plural(m.molecules, 'molecule')}, ${plural(m.localModels, 'local model')}, measured ${m.minValue.toFixed(2)} to ${m.maxValue.toFixed(2)}`;
    sel.appendChild(o);
  }
  const show = () => { $('modelinfo').textContent = sel.selectedOptions[0]?.dataset.info ?? ''; };
  sel.onchange = show;
  show();
  $('limits').textContent = `Any size: a file is sent in parts of at most ${plural(Math.min(PART_MOLECULES, limits.molecules), 'molecule')} ` +
    `(the server takes ${plural(limits.molecules, 'molecule')} and ${bytesText(limits.bytes)} a request).`;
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

// Drawings without stereo labels ("abs", R/S, "?"): the picture is for
// recognising the molecule, and the estimate does not use stereo.
function drawSvg(mol) {
  return mol.toSVG(170, 120, undefined, {
    autoCrop: true, autoCropMargin: 8, suppressChiralText: true, suppressCIPParity: true, suppressESR: true,
    noStereoProblem: true,
  });
}

// --- Jobs: the records of a request, however they came ----------------------

// kind 'smiles': records {smiles, name}; 'sdf': SD record texts; 'table':
// CSV lines of smiles,name,LOGKOW.
function newJob(kind, records, what) {
  return { kind, records, what, results: new Array(records.length), parts: [], done: 0, stopped: false, svg: new Map() };
}

function boxJob() {
  let mols = smilesLines($('smiles').value);
  if (mols.length === 0 && editor) {
    const s = editor.getMolecule().toSmiles();
    if (s) mols = [{ smiles: s, name: 'drawing' }];
  }
  return mols.length ? newJob('smiles', mols, 'the typed molecules') : null;
}

// The job of a chosen file, or null when its columns must be chosen first
// (then the chooser is shown and calls back).
async function fileJob(file) {
  const { name, text } = await fileText(file);
  const format = formatOf(name, text);
  if (format === 'sdf') return newJob('sdf', sdRecords(text), file.name);
  if (format === 'smi') return newJob('smiles', smilesLines(text), file.name);
  const rows = tableRows(text, format === 'tsv' ? '\t' : ',');
  if (rows.length < 2) throw new Error(`${file.name} has no rows below its header`);
  const [header, ...body] = rows;
  const cols = guessColumns(header);
  if (cols.smiles >= 0) return newJob('table', tableRecords(body, cols), file.name);
  chooseColumns(header, cols, (chosen) => run(newJob('table', tableRecords(body, chosen), file.name)));
  return null;
}

function chooseColumns(header, cols, then) {
  const box = $('columns');
  const options = (sel, none) => (none ? '<option value="-1">(none)</option>' : '') +
    header.map((h, i) => `<option value="${i}"${i === sel ? ' selected' : ''}>${escapeHtml(h || `column ${i + 1}`)}</option>`).join('');
  $('col-smiles').innerHTML = options(0, false);
  $('col-name').innerHTML = options(cols.name, true);
  $('col-value').innerHTML = options(cols.value, true);
  box.hidden = false;
  setStatus('No column is headed "smiles": choose the columns.', true);
  $('col-use').onclick = () => {
    box.hidden = true;
    then({ smiles: Number($('col-smiles').value), name: Number($('col-name').value), value: Number($('col-value').value) });
  };
  $('col-smiles').focus();
}

function partBody(j, [a, b]) {
  const model = $('model').value;
  const slice = j.records.slice(a, b);
  // Asked for only when ticked: a body without it is the one of before.
  const extra = $('standardize').checked ? { standardize: true } : {};
  if (j.kind === 'sdf') return { model, sdf: slice.join(''), ...extra };
  if (j.kind === 'table') return { model, csv: tableHeader + slice.join(''), ...extra };
  return { model, molecules: slice, ...extra };
}

const recordBytes = (j) => (j.kind === 'smiles' ? (m) => m.smiles.length + (m.name?.length ?? 0) + 32 : (t) => t.length + 8);

async function post(body, format, signal) {
  const r = await fetch('api/estimate' + (format ? `?format=${format}` : ''), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal,
  });
  if (!r.ok) {
    let msg = `the server answered ${r.status}`;
    try { msg = (await r.json()).error || msg; } catch (e) { /* not JSON */ }
    if (r.status === 413) msg += ` (the server takes ${plural(limits.molecules, 'molecule')} and ${bytesText(limits.bytes)} a request)`;
    throw new Error(msg);
  }
  return format ? r.text() : r.json();
}

function clearResults() {
  $('output').hidden = true;
  $('results').querySelector('tbody').innerHTML = '';
  $('plot').innerHTML = '';
  $('plotbox').hidden = true;
  $('pager').hidden = true;
  $('explainbox').hidden = true;
}

function showProgress(j, t0) {
  const n = j.records.length;
  $('progress').max = n;
  $('progress').value = j.done;
  const secs = (performance.now() - t0) / 1000;
  const rate = secs > 0 ? j.done / secs : 0;
  const left = rate > 0 ? (n - j.done) / rate : 0;
  $('progresstext').textContent = `${j.done.toLocaleString('en')} of ${plural(n, 'molecule')}` +
    (j.done && j.done < n ? `, ${Math.round(rate).toLocaleString('en')} a second, about ${Math.ceil(left)} s left` : '');
}

// Sends the job's parts, a few at a time, and fills its results in entry
// order as they come; the table shows the first page as soon as it is there.
async function run(j) {
  if (!j || j.records.length === 0) { setStatus('Type or draw a molecule first, or choose a file.', true); return; }
  if (job?.controller) job.controller.abort();
  clearResults();
  job = j;
  page = 0;
  j.controller = new AbortController();
  j.parts = cutParts(j.records, recordBytes(j), Math.min(PART_MOLECULES, limits.molecules), Math.floor(limits.bytes / 2));
  const t0 = performance.now();
  const many = j.parts.length > 1;
  $('progressbox').hidden = !many;
  $('stop').disabled = false;
  setStatus(`Estimating ${plural(j.records.length, 'molecule')}…`);
  showProgress(j, t0);
  let next = 0, failed = null;
  const worker = async () => {
    while (next < j.parts.length && !failed && !j.stopped) {
      const p = j.parts[next++];
      try {
        const answer = await post(partBody(j, p), null, j.controller.signal);
        answer.results.forEach((r, k) => { r.entry = p[0] + k + 1; j.results[p[0] + k] = r; });
        j.model = answer.model;
        j.done += p[1] - p[0];
        showProgress(j, t0);
        if (page * PAGE_ROWS < p[1] && (page + 1) * PAGE_ROWS > p[0]) showPage();
      } catch (e) {
        if (!j.stopped) failed = e;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(IN_FLIGHT, j.parts.length) }, worker));
  $('stop').disabled = true;
  if (job !== j) return;
  if (failed) {
    clearResults();
    $('progressbox').hidden = true;
    setStatus(failed.message, true);
    return;
  }
  const ms = Math.round(performance.now() - t0);
  const done = j.results.filter(Boolean);
  const bad = done.filter((r) => r.status !== 0).length;
  if (j.stopped) {
    setStatus(`Stopped: ${plural(j.done, 'molecule')} of ${j.records.length.toLocaleString('en')} estimated in ${ms} ms`);
  } else {
    $('progressbox').hidden = true;
    setStatus(`${plural(done.length, 'molecule')} with ${j.model} in ${ms} ms` + (bad ? `, ${bad} failed` : ''));
  }
  showPage();
  showPlot(done);
}

// --- The table, a page at a time ------------------------------------------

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
    if (r.unknownElements && r.unknownElements.length)
      outside.push(`${r.unknownElements.join(', ')}: no molecule of the model holds ${r.unknownElements.length > 1 ? 'these elements' : 'this element'}`);
  }
  if (outside.length) w.push(`outside the model's domain (${outside.join(', and ')}): less reliable`);
  return w.map(escapeHtml).join('<br>') || '—';
}

function drawingOf(j, i, r) {
  try {
    if (j.kind === 'sdf') return drawSvg(OCL.Molecule.fromMolfile(molfileOf(j.records[i])));
    const s = r?.smiles || (j.kind === 'smiles' ? j.records[i].smiles : '');
    return s ? drawSvg(OCL.Molecule.fromSmiles(s)) : '';
  } catch (e) {
    return '';
  }
}

// The drawings of the rows on screen, a few at a time between frames, so
// that the rows (and the end of a job) do not wait for them; each drawing is
// made once a job.
function drawLater(j) {
  if (j.drawing) return;
  j.drawing = true;
  const step = () => {
    const cells = [...$('results').querySelectorAll('td.drawing')].filter((td) => !td.firstChild);
    const t0 = performance.now();
    for (const td of cells) {
      if (job !== j) break;
      const i = Number(td.dataset.index);
      if (!j.svg.has(i)) j.svg.set(i, drawingOf(j, i, j.results[i]));
      td.innerHTML = j.svg.get(i);
      if (performance.now() - t0 > 12) break;  // the rest after the next frame
    }
    const left = job === j && [...$('results').querySelectorAll('td.drawing')].some((td) => !td.firstChild && !j.svg.has(Number(td.dataset.index)));
    if (left) requestAnimationFrame(step); else j.drawing = false;
  };
  requestAnimationFrame(step);
}

// A refined model's refined value is the one shown first (Best beside it).
const mainValue = (r) => ('refined' in r ? r.refined : r.best);
const fixed = (v) => (v === null || v === undefined ? '' : v.toFixed(2));

function showPage() {
  const j = job;
  $('results').classList.toggle('refined', j.results.some((r) => r && 'refined' in r));
  const n = j.records.length;
  const pages = Math.max(1, Math.ceil(n / PAGE_ROWS));
  page = Math.min(Math.max(page, 0), pages - 1);
  const body = $('results').querySelector('tbody');
  body.innerHTML = '';
  const end = Math.min(n, (page + 1) * PAGE_ROWS);
  for (let i = page * PAGE_ROWS; i < end; i++) {
    const r = j.results[i];
    if (!r) continue;
    const tr = document.createElement('tr');
    if (r.status !== 0) tr.className = 'failed';
    const badge = r.source ? `<span class="badge ${r.source}">${r.source}</span>` : '<span class="badge error">error</span>';
    // A database value is the measured value: no local model made it.
    const localModel = r.source === 'local' ? r.localModel ?? '' : '';
    tr.innerHTML = `<td>${r.entry}</td><td class="drawing" data-index="${i}">${j.svg.get(i) ?? ''}</td><td>${escapeHtml(r.name || r.smiles)}</td>` +
      `<td>${escapeHtml(r.formula)}</td><td class="value">${fixed(mainValue(r))}</td><td class="bestcol">${fixed(r.best)}</td>` +
      `<td>${badge}</td><td>${localModel}</td><td>${r.measured === null ? '' : r.measured.toFixed(2)}</td>` +
      `<td class="warnings">${warningsInWords(r)}</td>`;
    tr.title = r.text.replace(/<[^>]+>/g, '');
    if (r.status === 0) {
      // A row estimated explains itself when clicked, or on Enter.
      tr.tabIndex = 0;
      tr.classList.add('explainable');
      tr.onclick = () => explainRow(j, i);
      tr.onkeydown = (e) => {
        if ((e.key === 'Enter' && !e.ctrlKey && !e.metaKey) || e.key === ' ') { e.preventDefault(); explainRow(j, i); }
      };
      if (j.explaining === i) tr.classList.add('selected');
    }
    body.appendChild(tr);
  }
  $('output').hidden = false;
  drawLater(j);
  $('pager').hidden = pages === 1;
  $('pageinfo').textContent = `rows ${(page * PAGE_ROWS + 1).toLocaleString('en')}–${end.toLocaleString('en')} of ${n.toLocaleString('en')}`;
  $('prev').disabled = page === 0;
  $('next').disabled = page >= pages - 1;
}

// --- Why a value ---------------------------------------------------------------

// The explanation and the nearest measured molecules of row i, asked for
// that molecule alone, shown under the table.
async function explainRow(j, i) {
  const r = j.results[i];
  if (!r || r.status !== 0) return;
  j.explaining = i;
  for (const tr of $('results').querySelectorAll('tbody tr.selected')) tr.classList.remove('selected');
  $('results').querySelector(`td.drawing[data-index="${i}"]`)?.parentElement.classList.add('selected');
  const box = $('explainbox');
  box.hidden = false;
  $('explaintitle').textContent = `Explaining ${r.name || r.smiles || `entry ${r.entry}`}…`;
  $('explainbody').innerHTML = '';
  try {
    if (!j.explained) j.explained = new Map();
    if (!j.explained.has(i)) {
      const answer = await post({ ...partBody(j, [i, i + 1]), explain: true, neighbours: NEIGHBOURS });
      j.explained.set(i, answer.results[0]);
    }
    if (job !== j || j.explaining !== i) return;
    const text = j.kind === 'sdf' ? molfileOf(j.records[i]) : r.smiles || (j.kind === 'smiles' ? j.records[i].smiles : '');
    showExplanation(box, j.explained.get(i), j.kind, text, mainValue(r));
    box.scrollIntoView({ block: 'nearest' });
  } catch (e) {
    if (job === j && j.explaining === i) $('explaintitle').textContent = 'The explanation failed: ' + e.message;
  }
}

// --- The plot ----------------------------------------------------------------

const COLOUR = { database: '#2a7', local: '#27a', global: '#a72' };
const outsideDomain = (r) => r.source !== 'database' && (r.highLeverage === true || r.outsideRange === true ||
  (Array.isArray(r.unknownElements) && r.unknownElements.length > 0));

// Estimated against measured, for the molecules that have both; a point
// outside the model's domain is drawn hollow. Each point names its molecule.
function showPlot(results) {
  const pts = results.filter((r) => r.status === 0 && Number.isFinite(r.measured) && Number.isFinite(mainValue(r)))
    .map((r) => ({ ...r, shown: mainValue(r) }));
  $('plotbox').hidden = pts.length === 0;
  if (pts.length === 0) return;
  let lo = Infinity, hi = -Infinity;
  for (const p of pts) { lo = Math.min(lo, p.shown, p.measured); hi = Math.max(hi, p.shown, p.measured); }
  lo = Math.floor(lo); hi = Math.ceil(hi);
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
  for (const p of pts) {
    const c = COLOUR[p.source];
    const fill = outsideDomain(p) ? `fill="#fff" stroke="${c}" stroke-width="1.5"` : `fill="${c}"`;
    const tip = `${p.name || p.smiles}\n${p.smiles}\nestimated ${p.shown.toFixed(2)} (${p.source}` +
      (p.shown !== p.best ? `; Best ${p.best.toFixed(2)}` : '') + `), measured ${p.measured.toFixed(2)}` +
      (outsideDomain(p) ? '\noutside the domain' : '');
    svg += `<circle class="point" cx="${x(p.measured).toFixed(1)}" cy="${y(p.shown).toFixed(1)}" r="3.5" ${fill}><title>${escapeHtml(tip)}</title></circle>`;
  }
  // The legend: the three sources, and filled against hollow for the domain.
  const legend = [['database', COLOUR.database, true], ['local model', COLOUR.local, true], ['global model', COLOUR.global, true],
    ['outside the domain', '#666', false]];
  svg += `<g class="legend" font-size="11">`;
  legend.forEach(([label, c, filled], k) => {
    const ly = M + 12 + 15 * k;
    svg += `<circle cx="${M + 10}" cy="${ly - 4}" r="4" ${filled ? `fill="${c}"` : `fill="#fff" stroke="${c}" stroke-width="1.5"`}/>` +
      `<text x="${M + 19}" y="${ly}">${label}</text>`;
  });
  svg += '</g>';
  $('plot').innerHTML = svg;
  const rmse = Math.sqrt(pts.reduce((s, p) => s + (p.shown - p.measured) ** 2, 0) / pts.length);
  $('rmse').textContent = `RMSE ${rmse.toFixed(2)} (${plural(pts.length, 'molecule')})`;
}

// --- Downloads ---------------------------------------------------------------

function download(name, type, text) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([text], { type }));
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// The results table of `orvane use`, made by the server for each part and
// joined, the entries numbered through the whole job.
async function tableText(j) {
  let out = '';
  for (let k = 0; k < j.parts.length; k++) {
    const [a, b] = j.parts[k];
    if (j.results.slice(a, b).some((r) => !r)) break;  // a stopped job: the parts it finished
    const text = await post(partBody(j, [a, b]), 'tsv');
    const lines = text.split('\n');
    const rows = k === 0 ? lines : lines.slice(2);
    out += rows.map((l) => (k > 0 && /^\d+\t/.test(l) ? String(a + Number(l.slice(0, l.indexOf('\t')))) + l.slice(l.indexOf('\t')) : l))
      .join('\n');
    if (!out.endsWith('\n')) out += '\n';
  }
  return out;
}

function molfileFor(j) {
  return (i, r) => {
    if (j.kind === 'sdf') return molfileOf(j.records[i]);
    if (!r.smiles) return '';
    const mol = OCL.Molecule.fromSmiles(r.smiles);
    mol.inventCoordinates();
    return mol.toMolfile();
  };
}

async function downloadAs(kind) {
  const j = job;
  if (!j) return;
  const results = j.results.filter(Boolean);
  try {
    if (kind === 'tsv') download('results.tsv', 'text/tab-separated-values', await tableText(j));
    else if (kind === 'csv') download('results.csv', 'text/csv', resultsCsv(results));
    else if (kind === 'json') download('results.json', 'application/json', resultsJson(results));
    else download('results.sdf', 'chemical/x-mdl-sdfile', resultsSdf(results, molfileFor(j)));
  } catch (e) {
    setStatus('The download failed: ' + e.message, true);
  }
}

window.addEventListener('DOMContentLoaded', async () => {
  await startEditor();
  $('fromdrawing').onclick = () => {
    const s = editor ? editor.getMolecule().toSmiles() : '';
    if (s) $('smiles').value = ($('smiles').value.trim() ? $('smiles').value.trimEnd() + '\n' : '') + s;
  };
  $('estimate').onclick = () => run(boxJob());
  // Ctrl+Enter (or Cmd+Enter) estimates from anywhere on the page.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); run(boxJob()); }
  });
  $('file').onchange = async () => {
    const f = $('file').files[0];
    if (!f) return;
    $('file').value = '';  // the same file chosen again is a new job
    try {
      const j = await fileJob(f);
      if (j) run(j);
    } catch (e) {
      clearResults();
      setStatus(e.message, true);
    }
  };
  $('stop').onclick = () => {
    if (!job) return;
    job.stopped = true;
    job.controller.abort();
  };
  $('explainclose').onclick = () => {
    $('explainbox').hidden = true;
    if (job) job.explaining = undefined;
    for (const tr of $('results').querySelectorAll('tbody tr.selected')) tr.classList.remove('selected');
  };
  $('prev').onclick = () => { page--; showPage(); };
  $('next').onclick = () => { page++; showPage(); };
  for (const k of ['tsv', 'csv', 'sdf', 'json']) $(k).onclick = () => downloadAs(k);
  try {
    await loadModels();
    setStatus('Ready.');
  } catch (e) {
    setStatus('The models could not be listed: ' + e.message, true);
  }
});
