// The page with real work, in a real browser: the validation file uploaded
// as .sdf, as .smi.gz and as .tsv gives, row for row, what the API gives for
// the same molecules; a 20,000-molecule file shows its progress and ends
// with every row to be had; Stop stops one; the downloads are read back by
// pandas and RDKit with every field.
// Arguments: VALID.sdf MODEL SERVER [ARGS...] (as browser_test.mjs).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import {
  fail, browserDriver, startServer, stopServer, launchBrowser, openPage, downloaded, api, pageProblems,
} from './harness.mjs';

const [validSdf, model, serverExe, ...serverArgs] = process.argv.slice(2);
const { chromium, puppeteer } = browserDriver();

// The name, SMILES and measured value of each SD record.
function sdMolecules(text) {
  return text.split(/^\$\$\$\$\r?\n/m).filter((r) => r.trim()).map((r) => {
    const item = (k) => new RegExp(`^>.*<${k}>.*\\n(.*)`, 'm').exec(r)?.[1]?.trim() ?? '';
    return { name: r.split('\n', 1)[0].trim(), smiles: item('SMILES'), value: item('LOGKOW') };
  });
}

const tsvCell = (s) => (/[\t"\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s);
const csvCell = (s) => (/[",\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s);

// Uploads a file and waits for the status line of its end (the previous
// one cleared first, so that it is not taken for this one's).
async function upload(page, file) {
  await page.$eval('#status', (p) => { p.textContent = ''; });
  await page.$eval('#progress', (p) => { p.value = 0; });
  await (await page.$('#file')).uploadFile(file);
}

async function uploadAndWait(page, file, n, timeout = 120000) {
  await upload(page, file);
  await page.waitForFunction((want) => new RegExp(`^${want} molecules? with `).test(document.getElementById('status').textContent),
    { timeout }, n.toLocaleString('en'));
}

const sameRows = (label, got, want) => {
  if (got.length !== want.length) fail(`${label}: ${got.length} rows, the API ${want.length}`);
  got.forEach((r, i) => {
    const w = { ...want[i], entry: i + 1 };
    if (JSON.stringify(r) !== JSON.stringify(w)) fail(`${label} row ${i + 1}: ${JSON.stringify(r)}, the API: ${JSON.stringify(w)}`);
  });
};

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-files-'));
const { child, port } = await startServer(serverExe, serverArgs);
const { browser, close } = await launchBrowser(puppeteer, chromium);
let status = 0;
try {
  const sdText = fs.readFileSync(validSdf, 'utf8');
  const mols = sdMolecules(sdText);
  const smi = mols.map((m) => `${m.smiles} ${m.name}`).join('\n') + '\n';
  fs.writeFileSync(path.join(work, 'valid.smi.gz'), zlib.gzipSync(smi));
  fs.writeFileSync(path.join(work, 'valid.tsv'), 'SMILES\tName\tLOGKOW\n' +
    mols.map((m) => [m.smiles, m.name, m.value].map(tsvCell).join('\t')).join('\n') + '\n');
  fs.copyFileSync(validSdf, path.join(work, 'valid.sdf'));
  const csvBody = 'smiles,name,LOGKOW\n' + mols.map((m) => [m.smiles, m.name, m.value].map(csvCell).join(',')).join('\n') + '\n';
  const cases = [
    ['valid.sdf', { model, sdf: sdText }],
    ['valid.smi.gz', { model, molecules: mols.map((m) => ({ smiles: m.smiles, name: m.name })) }],
    ['valid.tsv', { model, csv: csvBody }],
  ];
  const page = await openPage(browser, port, 1280, 1000);
  for (const [file, body] of cases) {
    const want = await api(port, body);
    await uploadAndWait(page, path.join(work, file), mols.length);
    sameRows(file, JSON.parse(await downloaded(page, '#json', 'results.json')), want);
  }

  // The downloads of the last upload, read back by the tools chemists use.
  const csvFile = path.join(page.downloads, 'results.csv'), sdfFile = path.join(page.downloads, 'results.sdf');
  await downloaded(page, '#csv', 'results.csv');
  await downloaded(page, '#sdf', 'results.sdf');
  const check = execFileSync('/usr/bin/python3', ['-c', `
import sys, json, pandas
from rdkit import Chem
df = pandas.read_csv(sys.argv[1], keep_default_na=False)
mols = [m for m in Chem.SDMolSupplier(sys.argv[2], sanitize=False)]
print(json.dumps({"rows": len(df), "columns": list(df.columns), "names": list(df["name"]),
                  "sd": len(mols), "sdNames": [m.GetProp("name") if m and m.HasProp("name") else None for m in mols],
                  "sdBest": [m.GetProp("best") if m and m.HasProp("best") else "" for m in mols]}))
`, csvFile, sdfFile], { encoding: 'utf8' });
  const read = JSON.parse(check);
  const last = JSON.parse(await downloaded(page, '#json', 'results.json'));
  if (read.rows !== mols.length || read.sd !== mols.length) fail(`pandas read ${read.rows} rows, RDKit ${read.sd} records`);
  for (const f of Object.keys(last[0]).filter((k) => k !== 'text'))
    if (!read.columns.includes(f)) fail(`the CSV download lacks ${f}`);
  if (read.names.join('\n') !== last.map((r) => r.name).join('\n')) fail('the CSV download\'s names differ from the API\'s');
  if (read.sdNames.join('\n') !== last.map((r) => r.name).join('\n') ||
      read.sdBest.join() !== last.map((r) => (r.best === null ? '' : String(r.best))).join())
    fail('the SD download\'s names or values differ from the API\'s');

  // 20,000 molecules and more: progress while they go, every row at the end.
  const big = path.join(work, 'big.smi');
  fs.writeFileSync(big, smi.repeat(10));
  const n = mols.length * 10;
  await upload(page, big);
  await page.waitForFunction(() => {
    const p = document.getElementById('progress');
    return !document.getElementById('progressbox').hidden && p.value > 0 && p.value < p.max;
  }, { timeout: 60000 });
  await page.waitForFunction((want) => document.getElementById('status').textContent.startsWith(`${want} molecules with `),
    { timeout: 180000 }, n.toLocaleString('en'));
  const end = await page.evaluate(() => ({ info: document.getElementById('pageinfo').textContent }));
  if (!end.info.endsWith(`of ${n.toLocaleString('en')}`)) fail(`after the big file: ${JSON.stringify(end)}`);
  const all = JSON.parse(await downloaded(page, '#json', 'results.json'));
  if (all.length !== n || all[n - 1].entry !== n || all[n - 1].name !== mols[mols.length - 1].name)
    fail(`the big file's results: ${all.length} rows, the last ${JSON.stringify(all[all.length - 1])}`);
  await page.click('#next');
  const second = await page.$eval('#results tbody tr td', (td) => td.textContent);
  if (second !== '101') fail(`the second page starts at entry ${second}`);

  // Stop: the run ends soon, with fewer molecules than the file holds (each
  // request held back a little, so that the job is surely under way).
  page.delay = 200;
  await upload(page, big);
  await page.waitForFunction(() => {
    const p = document.getElementById('progress');
    return !document.getElementById('progressbox').hidden && p.value > 0 && p.value < p.max;
  }, { timeout: 60000 });
  await page.click('#stop');
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Stopped'), { timeout: 10000 });
  const stoppedAt = await page.$eval('#progress', (p) => [p.value, p.max]);
  if (!(stoppedAt[0] < stoppedAt[1])) fail(`Stop did not stop: ${stoppedAt}`);
  const problems = pageProblems(page);
  if (problems) fail(problems);
  console.log(`files test passed: ${mols.length} molecules in three formats, ${n} in one file, stopped at ${stoppedAt[0]}`);
} catch (e) {
  console.error(process.env.ORVANE_TEST_STACK ? e.stack : e.message);
  status = 1;
} finally {
  await close();
  fs.rmSync(work, { recursive: true, force: true });
}
const stopped = await stopServer(child);
if (stopped) {
  console.error(stopped);
  status = 1;
}
process.exit(status);
