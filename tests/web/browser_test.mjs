// The page in a real browser (Debian's chromium, driven by puppeteer-core):
// type a SMILES and estimate it, upload an SD file with measured values and
// see the table, its domain warnings and the plot, download the table as CSV, with no request
// leaving the server's host; what the page shows is held against the API's
// own answers for the same molecules.
// Arguments: SCREENSHOT MODEL SERVER [ARGS...], where SERVER serves the page
// and MODEL on a free port and prints "port N" or "...:N/". Exit 77
// (skipped) when chromium is missing.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const [screenshot, model, serverExe, ...serverArgs] = process.argv.slice(2);
const chromium = process.env.ORVANE_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(chromium)) {
  console.log(`SKIP: no chromium at ${chromium} (apt-get install chromium)`);
  process.exit(77);
}
const require = createRequire(path.join(root, 'web', 'package.json'));
let puppeteer;
try {
  puppeteer = require('puppeteer-core');
} catch (e) {
  console.error('puppeteer-core is missing: run `npm ci` in web/');
  process.exit(1);
}

// The API's answer for a request body, straight from the server.
async function api(port, body) {
  const r = await fetch(`http://127.0.0.1:${port}/api/estimate`, { method: 'POST', body: JSON.stringify(body) });
  if (!r.ok) fail(`the API answered ${r.status}`);
  return (await r.json()).results;
}

function fail(message) {
  throw new Error(message);
}

// Starts the server and resolves to its port.
function startServer() {
  const child = spawn(serverExe, serverArgs, { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const look = (d) => {
      out += d;
      const m = /port (\d+)|:(\d+)\//.exec(out);
      if (m) resolve({ child, port: Number(m[1] || m[2]) });
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`the server ended with ${code}`)));
  });
}

const { child, port } = await startServer();
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-chromium-'));
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
let status = 0;
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1000 });
  const origin = `http://127.0.0.1:${port}`;
  const elsewhere = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    const url = r.url();
    if (url.startsWith(origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) r.continue();
    else { elsewhere.push(url); r.abort(); }
  });

  await page.goto(origin + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#model option').length > 0, { timeout: 20000 });
  // The editor draws into canvases inside its own shadow root.
  await page.waitForFunction(() => !!document.querySelector('#editor > div')?.shadowRoot?.querySelector('canvas'),
    { timeout: 20000 });

  const chosen = await page.$eval('#model', (s) => s.value);
  if (chosen !== model) fail(`model chooser shows ${chosen}, not ${model}`);

  // One typed SMILES: the row shows the API's value and source.
  const [typed] = await api(port, { model, molecules: [{ smiles: 'CCCCO', name: 'butanol' }] });
  await page.type('#smiles', 'CCCCO butanol');
  await page.click('#estimate');
  await page.waitForFunction(() => document.querySelectorAll('#results tbody tr').length === 1, { timeout: 20000 });
  const row = await page.$eval('#results tbody tr', (tr) => ({
    value: tr.querySelector('td.value').textContent,
    source: tr.querySelector('.badge').textContent,
    name: tr.children[2].textContent,
    drawn: !!tr.querySelector('td.drawing svg'),
  }));
  if (row.value !== typed.best.toFixed(2) || row.source !== typed.source || row.name !== 'butanol' || !row.drawn)
    fail(`typed SMILES row: ${JSON.stringify(row)}, the API: ${JSON.stringify(typed)}`);

  // An SD file with measured values: a row each, and the plot with its RMSE.
  const sdf = path.join(here, 'measured.sdf');
  const uploaded = await api(port, { model, sdf: fs.readFileSync(sdf, 'utf8') });
  const input = await page.$('#file');
  await input.uploadFile(sdf);
  await page.waitForFunction(() => document.querySelectorAll('#results tbody tr').length === 7, { timeout: 20000 });
  await page.waitForFunction(() => !document.getElementById('plotbox').hidden, { timeout: 20000 });
  const plot = await page.evaluate(() => ({
    points: document.querySelectorAll('#plot circle.point').length,
    rmse: document.getElementById('rmse').textContent,
    measured: [...document.querySelectorAll('#results tbody tr')].map((tr) => tr.children[7].textContent),
    values: [...document.querySelectorAll('#results tbody td.value')].map((td) => td.textContent),
    drawings: document.querySelectorAll('#results td.drawing svg').length,
  }));
  if (plot.points !== 7 || !/^RMSE \d+\.\d\d \(7 molecules\)$/.test(plot.rmse) || plot.measured[0] !== '-0.31' ||
      plot.drawings !== 7 || plot.values.join() !== uploaded.map((r) => r.best.toFixed(2)).join())
    fail(`SD upload: ${JSON.stringify(plot)}`);

  // The domain warning of each row names every reason the API gives, and a
  // database value (the measured value) gets none. The test backend's file
  // has a database molecule of high leverage and molecules with both reasons.
  const warnings = await page.$$eval('#results tbody td.warnings', (tds) => tds.map((td) => td.textContent));
  uploaded.forEach((r, i) => {
    const text = warnings[i];
    const database = r.source === 'database';
    const lev = !database && r.highLeverage === true, range = !database && r.outsideRange === true;
    const ok = text.includes("outside the model's domain") === (lev || range) &&
      text.includes(`leverage ${r.leverage}`) === lev && text.includes('beyond the measured values') === range;
    if (!ok) fail(`domain warning of row ${i + 1}: "${text}", the API: ${JSON.stringify(r)}`);
  });
  if (model === 'Fake' && !(uploaded.some((r) => r.source === 'database' && r.highLeverage) &&
                            uploaded.some((r) => r.highLeverage && r.outsideRange && r.source !== 'database')))
    fail(`the test backend's file lacks a domain case: ${JSON.stringify(uploaded)}`);

  // The table downloads as CSV: the results table's columns, one row a molecule.
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-downloads-'));
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.click('#csv');
  const csvFile = path.join(downloads, 'results.csv');
  for (let i = 0; i < 100 && !fs.existsSync(csvFile); i++) await new Promise((r) => setTimeout(r, 100));
  const csv = fs.existsSync(csvFile) ? fs.readFileSync(csvFile, 'utf8').split('\n') : [];
  fs.rmSync(downloads, { recursive: true, force: true });
  if (csv[0] !== 'Entry,Name,Formula,Best,Global,Local,Model,Exp,Acidic,Basic,Isotopes,Errors' || csv[1] !== '' ||
      !/^1,ethanol,C2H6O,/.test(csv[2]) || csv.filter((l) => /^\d+,/.test(l)).length !== 7)
    fail(`CSV download: ${JSON.stringify(csv)}`);

  await page.screenshot({ path: screenshot, fullPage: true });
  if (elsewhere.length) fail(`requests to other hosts: ${elsewhere.join(' ')}`);
  if (errors.length) fail(`errors on the page: ${errors.join('; ')}`);
  console.log(`page test passed; screenshot ${screenshot}`);
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await browser.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
// The server stops cleanly on SIGTERM: exit status 0, within seconds.
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
child.kill('SIGTERM');
const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
if (!end || end.code !== 0) {
  console.error(`the server did not stop cleanly on SIGTERM: ${JSON.stringify(end)}`);
  if (!end) child.kill('SIGKILL');
  status = 1;
}
process.exit(status);
