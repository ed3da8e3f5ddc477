// The page's files: what a chosen file holds (SD, SMILES, CSV or TSV, each
// maybe gzipped) read into the records the API takes, cut into parts that
// fit one request, and the downloads written from the API's result objects.
// No drawing and no requests here: app.js does those.

// The text of a chosen file, gunzipped when it is gzip (by its first two
// bytes, whatever its name says), and its name without ".gz".
export async function fileText(file) {
  const buf = new Uint8Array(await file.arrayBuffer());
  const name = file.name.replace(/\.gz$/i, '');
  if (buf.length >= 2 && buf[0] === 0x1f && buf[1] === 0x8b) {
    const stream = new Blob([buf]).stream().pipeThrough(new DecompressionStream('gzip'));
    return { name, text: await new Response(stream).text() };
  }
  if (/\.gz$/i.test(file.name)) throw new Error(`${file.name} is not a gzip file`);
  return { name, text: new TextDecoder().decode(buf) };
}

// The format of a file by its name, else by its text.
export function formatOf(name, text) {
  if (/\.(sdf|sd|mol)$/i.test(name)) return 'sdf';
  if (/\.csv$/i.test(name)) return 'csv';
  if (/\.(tsv|tab)$/i.test(name)) return 'tsv';
  if (/\.(smi|smiles)$/i.test(name)) return 'smi';
  if (/^\$\$\$\$/m.test(text) || /^M {2}END/m.test(text)) return 'sdf';
  const first = text.split(/\r?\n/, 1)[0];
  if (/(^|[\t,])"?smiles"?([\t,]|$)/i.test(first)) return first.includes('\t') ? 'tsv' : 'csv';
  return 'smi';
}

// The records of SD text, each up to and with its "$$$$" line; a last
// record without one is kept (the server reports it cut short).
export function sdRecords(text) {
  const out = [];
  let start = 0, pos = 0;
  for (;;) {
    const at = text.indexOf('$$$$', pos);
    if (at < 0) break;
    pos = at + 4;
    if (at > 0 && text[at - 1] !== '\n') continue;  // not at a line's start
    let end = text.indexOf('\n', at);
    end = end < 0 ? text.length : end + 1;
    out.push(text.slice(start, end).replace(/\r\n/g, '\n').replace(/\n?$/, '\n'));
    start = pos = end;
  }
  const rest = text.slice(start);
  if (rest.trim()) out.push(rest.replace(/\r\n/g, '\n'));
  return out;
}

// The molfile block of an SD record (up to "M  END").
export function molfileOf(record) {
  const end = record.indexOf('M  END');
  return end < 0 ? record : record.slice(0, end + 6);
}

// The lines of a SMILES list as molecules: "SMILES [name]", blank and "#" lines skipped.
export function smilesLines(text) {
  return text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l && !l.startsWith('#')).map((l) => {
    const cut = l.search(/\s/);
    return cut < 0 ? { smiles: l } : { smiles: l.slice(0, cut), name: l.slice(cut).trim() };
  });
}

// The rows of a CSV or TSV text (RFC 4180 quoting, CRLF or LF, a UTF-8
// byte-order mark dropped), blank lines passed over.
export function tableRows(text, delimiter) {
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  const rows = [];
  let row = [], cell = '', quoted = false, i = 0;
  const endRow = () => {
    row.push(cell);
    if (row.length > 1 || row[0].trim() !== '') rows.push(row);
    row = []; cell = '';
  };
  while (i < text.length) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') { cell += '"'; i += 2; continue; }
        quoted = false;
      } else cell += c;
      i++;
      continue;
    }
    if (c === '"' && cell === '') quoted = true;
    else if (c === delimiter) { row.push(cell); cell = ''; }
    else if (c === '\n') endRow();
    else if (c !== '\r') cell += c;
    i++;
  }
  if (cell !== '' || row.length) endRow();
  return rows;
}

// The columns the command line would take from a header: SMILES ("smiles"),
// name ("name" or "id") and measured value ("LOGKOW"), any case; -1 where
// there is none.
export function guessColumns(header) {
  const find = (...names) => header.findIndex((h) => names.includes(h.trim().toLowerCase()));
  return { smiles: find('smiles'), name: find('name', 'id'), value: find('logkow') };
}

function csvCell(s) {
  s = s == null ? '' : String(s);
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

// Table rows, with the columns chosen, as the records of the API's CSV
// member (smiles, name, LOGKOW): one CSV line each.
export function tableRecords(rows, cols) {
  return rows.map((r) => [r[cols.smiles] ?? '', cols.name >= 0 ? r[cols.name] ?? '' : '',
    cols.value >= 0 ? r[cols.value] ?? '' : ''].map(csvCell).join(',') + '\n');
}
export const tableHeader = 'smiles,name,LOGKOW\n';

// The parts of a job: consecutive records, at most `molecules` of them and
// (past the first record) at most `bytes` of text a part.
export function cutParts(records, size, molecules, bytes) {
  const parts = [];
  let start = 0;
  while (start < records.length) {
    let end = start, used = 0;
    while (end < records.length && end - start < molecules) {
      const b = size(records[end]);
      if (end > start && used + b > bytes) break;
      used += b;
      end++;
    }
    parts.push([start, end]);
    start = end;
  }
  return parts;
}

// --- Downloads -----------------------------------------------------------

// The result objects' fields, in the API's order, for the columns of CSV
// and TSV and the data items of SD.
export function fieldsOf(results) {
  const seen = new Set();
  for (const r of results.slice(0, 50)) for (const k of Object.keys(r)) seen.add(k);
  return [...seen].filter((k) => k !== 'text');
}

function cellText(v) {
  if (v === null || v === undefined) return '';
  if (Array.isArray(v) || typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// RFC 4180 CSV: a header of the API's names, then one row a result.
export function resultsCsv(results) {
  const fields = fieldsOf(results);
  const lines = [fields.join(',')];
  for (const r of results) lines.push(fields.map((f) => csvCell(cellText(r[f]))).join(','));
  return lines.join('\r\n') + '\r\n';
}

// Tab-separated, one row a result; tabs and line ends inside a value are
// quoted as in CSV so that no row is split.
export function resultsTsv(results) {
  const fields = fieldsOf(results);
  const q = (s) => (/[\t"\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s);
  const lines = [fields.join('\t')];
  for (const r of results) lines.push(fields.map((f) => q(cellText(r[f]))).join('\t'));
  return lines.join('\n') + '\n';
}

export function resultsJson(results) {
  return JSON.stringify(results, null, 1) + '\n';
}

// An SD file: each input record's molfile (for SMILES, the one molfileFor
// makes, or an empty molecule where it cannot) with a data item for every
// field (empty where the API gives null); a failed record keeps its place
// with its status and message. A value on several lines stays one item (SD
// data items end at a blank line, so blank lines inside it are dropped).
export function resultsSdf(results, molfileFor) {
  const fields = fieldsOf(results);
  let out = '';
  results.forEach((r, i) => {
    let mol = '';
    try { mol = molfileFor(i, r) || ''; } catch (e) { mol = ''; }
    if (!mol) mol = `${r.name ?? ''}\n  orvane\n\n  0  0  0  0  0  0  0  0  0  0999 V2000\nM  END`;
    const lines = mol.replace(/\r/g, '').split('\n');
    lines[0] = String(r.name ?? '').replace(/[\r\n]+/g, ' ');  // the name line is the result's name
    out += lines.join('\n').replace(/\n*$/, '\n');
    for (const f of fields) {
      const v = cellText(r[f]).replace(/\r/g, '').split('\n').filter((l) => l !== '').join('\n');
      out += v === '' ? `>  <${f}>\n\n` : `>  <${f}>\n${v.replace(/^\$\$\$\$/gm, () => ' $$$$')}\n\n`;
    }
    out += '$$$$\n';
  });
  return out;
}
