// The page in a real browser (Debian's chromium, driven by puppeteer-core):
// type a SMILES and estimate it (by the button and by Ctrl+Enter), upload
// an SD file with measured values and see the table, its domain warnings
// and the plot with its legend, download it in every format, and lay the
// page out on a phone's screen; with no request leaving the server's host.
// What the page shows is held against the API's own answers.
// Arguments: SCREENSHOT MODEL SERVER [ARGS...], where SERVER serves the page
// and MODEL on a free port and prints "port N" or "...:N/". Exit 77
// (skipped) when chromium is missing.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  here, fail, browserDriver, startServer, stopServer, launchBrowser, openPage, downloaded, api, pageProblems,
} from './harness.mjs';

const [screenshot, model, serverExe, ...serverArgs] = process.argv.slice(2);
const { chromium, puppeteer } = browserDriver();

// RFC 4180 rows (quoted fields, "" inside them, CRLF or LF).
function csvRows(text) {
  const rows = [];
  let row = [], cell = '', q = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (q) {
      if (c === '"' && text[i + 1] === '"') { cell += '"'; i++; } else if (c === '"') q = false; else cell += c;
    } else if (c === '"') q = true;
    else if (c === ',') { row.push(cell); cell = ''; }
    else if (c === '\n') { row.push(cell); rows.push(row); row = []; cell = ''; }
    else if (c !== '\r') cell += c;
  }
  if (cell || row.length) { row.push(cell); rows.push(row); }
  return rows;
}

const cellOf = (v) => (v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

const { child, port } = await startServer(serverExe, serverArgs);
const { browser, close } = await launchBrowser(puppeteer, chromium);
let status = 0;
try {
  const page = await openPage(browser, port, 1280, 1000);
  // The editor draws into canvases inside its own shadow root.
  await page.waitForFunction(() => !!document.querySelector('#editor > div')?.shadowRoot?.querySelector('canvas'),
    { timeout: 20000 });
  const chosen = await page.$eval('#model', (s) => s.value);
  if (chosen !== model) fail(`model chooser shows ${chosen}, not ${model}`);
  const limits = await page.$eval('#limits', (p) => p.textContent);
  if (!/10,000 molecules and 8 MB a request/.test(limits)) fail(`the limits beside the file chooser: "${limits}"`);

  // One typed SMILES: the row shows the API's value and source; the status
  // counts it in the singular.
  const [typed] = await api(port, { model, molecules: [{ smiles: 'CCCCO', name: 'butanol' }] });
  await page.type('#smiles', 'CCCCO butanol');
  await page.click('#estimate');
  await page.waitForFunction(() => document.querySelectorAll('#results tbody tr').length === 1 &&
    !!document.querySelector('#results td.drawing svg'), { timeout: 20000 });
  const row = await page.$eval('#results tbody tr', (tr) => ({
    value: tr.querySelector('td.value').textContent,
    source: tr.querySelector('.badge').textContent,
    name: tr.children[2].textContent,
    drawn: !!tr.querySelector('td.drawing svg'),
  }));
  // A refined model shows its refined value first, Best beside it.
  const shown = (r) => ('refined' in r ? r.refined : r.best).toFixed(2);
  if (model !== 'Fake' && !('refined' in typed)) fail(`the page's model is not refined: ${JSON.stringify(typed)}`);
  const best = await page.$eval('#results tbody td.bestcol', (td) => [td.textContent, getComputedStyle(td).display]);
  if (best[1] !== ('refined' in typed ? 'table-cell' : 'none') || ('refined' in typed && best[0] !== typed.best.toFixed(2)))
    fail(`the Best column of a ${'refined' in typed ? 'refined' : 'plain'} model: ${JSON.stringify(best)}`);
  if (row.value !== shown(typed) || row.source !== typed.source || row.name !== 'butanol' || !row.drawn)
    fail(`typed SMILES row: ${JSON.stringify(row)}, the API: ${JSON.stringify(typed)}`);
  const said = await page.$eval('#status', (p) => p.textContent);
  if (!/^1 molecule with /.test(said)) fail(`status after one molecule: "${said}"`);

  // Ctrl+Enter estimates; a stereo drawing carries no "abs", R/S or "?" label.
  await page.$eval('#smiles', (t) => { t.value = ''; });
  await page.type('#smiles', 'OC[C@H]1O[C@@H](O)[C@H](O)[C@@H](O)[C@@H]1O glucose\nC[C@H](CC1=CC=C(C=C1)CC(C)C)C(=O)O ibuprofen');
  await page.keyboard.down('Control');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Control');
  await page.waitForFunction(() => document.querySelectorAll('#results td.drawing svg').length === 2, { timeout: 20000 });
  const labels = await page.$$eval('#results td.drawing svg text', (ts) => ts.map((t) => t.textContent.trim()));
  const stereo = labels.filter((t) => /^(abs|R|S|r|s|\?|\(R\)|\(S\)|and|or)$|abs/.test(t));
  if (stereo.length) fail(`stereo labels in the drawings: ${JSON.stringify(stereo)}`);
  // The editor is reached from the model chooser with Tab.
  await page.focus('#model');
  await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => document.activeElement?.id || document.activeElement?.closest('#editor')?.id);
  if (focused !== 'editor') fail(`Tab from the model chooser reaches ${focused}, not the editor`);

  // An SD file with measured values: a row each, and the plot with its RMSE
  // and legend; every point names its molecule.
  const sdf = path.join(here, 'measured.sdf');
  const sdfBody = { model, sdf: fs.readFileSync(sdf, 'utf8') };
  const uploaded = await api(port, sdfBody);
  const input = await page.$('#file');
  await input.uploadFile(sdf);
  await page.waitForFunction(() => document.querySelectorAll('#results tbody tr').length === 7 &&
    !document.getElementById('plotbox').hidden && document.querySelectorAll('#results td.drawing svg').length === 7,
  { timeout: 20000 });
  const plot = await page.evaluate(() => ({
    points: document.querySelectorAll('#plot circle.point').length,
    titled: [...document.querySelectorAll('#plot circle.point title')].filter((t) => /estimated .*measured/.test(t.textContent)).length,
    legend: document.querySelector('#plot .legend')?.textContent ?? '',
    rmse: document.getElementById('rmse').textContent,
    measured: [...document.querySelectorAll('#results tbody tr')].map((tr) => tr.children[8].textContent),
    localModels: [...document.querySelectorAll('#results tbody tr')].map((tr) => tr.children[7].textContent),
    values: [...document.querySelectorAll('#results tbody td.value')].map((td) => td.textContent),
    drawings: document.querySelectorAll('#results td.drawing svg').length,
  }));
  if (plot.points !== 7 || plot.titled !== 7 || !/database.*local model.*global model.*outside the domain/.test(plot.legend) ||
      !/^RMSE \d+\.\d\d \(7 molecules\)$/.test(plot.rmse) || plot.measured[0] !== '-0.31' ||
      plot.drawings !== 7 || plot.values.join() !== uploaded.map(shown).join())
    fail(`SD upload: ${JSON.stringify(plot)}`);
  // A database value is the measured value: no local-model number beside it.
  uploaded.forEach((r, i) => {
    const want = r.source === 'local' ? String(r.localModel) : '';
    if (plot.localModels[i] !== want) fail(`local model of row ${i + 1}: "${plot.localModels[i]}", the API: ${JSON.stringify(r)}`);
  });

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

  // The downloads: CSV and SD with every field of the API under its name,
  // JSON the API's objects, TSV the results table the server writes.
  const csv = csvRows(await downloaded(page, '#csv', 'results.csv'));
  const fields = Object.keys(uploaded[0]).filter((k) => k !== 'text');
  if (csv[0].join() !== fields.join() || csv.length !== 8) fail(`CSV download header or rows: ${JSON.stringify(csv.slice(0, 2))}`);
  uploaded.forEach((r, i) => {
    fields.forEach((f, k) => {
      if (csv[i + 1][k] !== cellOf(r[f])) fail(`CSV row ${i + 1} ${f}: "${csv[i + 1][k]}", the API: ${cellOf(r[f])}`);
    });
  });
  const json = JSON.parse(await downloaded(page, '#json', 'results.json'));
  if (JSON.stringify(json) !== JSON.stringify(uploaded)) fail('the JSON download is not the API\'s answer');
  const tsv = await downloaded(page, '#tsv', 'results.tsv');
  if (tsv !== await api(port, sdfBody, 'tsv')) fail(`the TSV download is not the server's table: ${JSON.stringify(tsv.slice(0, 200))}`);
  const sd = (await downloaded(page, '#sdf', 'results.sdf')).split('$$$$\n').filter((r) => r.trim());
  if (sd.length !== 7 || !sd.every((r, i) => r.includes('M  END') && r.includes(`>  <best>\n${cellOf(uploaded[i].best)}\n`) &&
                                           r.includes(`>  <smiles>\n${uploaded[i].smiles}\n`)))
    fail(`SD download: ${JSON.stringify(sd[0])}`);

  // A browser accepts Brotli, whose encoder in the HTTP library takes seconds
  // for the editor's script: it gets gzip or the plain script.
  const encoding = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/vendor/openchemlib.js', headers: { 'Accept-Encoding': 'gzip, deflate, br' } },
      (res) => { res.resume(); resolve(res.headers['content-encoding']); }).on('error', reject);
  });
  if (encoding !== undefined && encoding !== 'gzip') fail(`the editor's script came as ${encoding}, not gzip or plain`);

  await page.screenshot({ path: screenshot, fullPage: true });
  // A table whose header names no "smiles" column: the page asks which
  // columns hold the SMILES and the names.
  const odd = path.join(page.downloads, 'odd.csv');
  fs.writeFileSync(odd, 'structure,compound\nCCO,"ethanol, absolute"\nCCCO,propanol\n');
  await (await page.$('#file')).uploadFile(odd);
  await page.waitForFunction(() => !document.getElementById('columns').hidden, { timeout: 20000 });
  await page.select('#col-smiles', '0');
  await page.select('#col-name', '1');
  await page.click('#col-use');
  await page.waitForFunction(() => document.querySelectorAll('#results tbody tr').length === 2, { timeout: 20000 });
  const names = await page.$$eval('#results tbody tr', (trs) => trs.map((tr) => tr.children[2].textContent));
  if (names.join('|') !== 'ethanol, absolute|propanol') fail(`the chosen columns gave ${JSON.stringify(names)}`);

  const problems = pageProblems(page);
  if (problems) fail(problems);

  // A phone: the page no wider than its screen, no text under 14 px, the
  // results table scrolling inside its own box.
  const phone = await openPage(browser, port, 390, 844);
  await (await phone.$('#file')).uploadFile(sdf);
  await phone.waitForFunction(() => document.querySelectorAll('#results tbody tr').length === 7, { timeout: 20000 });
  const layout = await phone.evaluate(() => {
    const small = [];
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('svg, #editor, option, script, style') || el.closest('[hidden]')) continue;
      const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (text && parseFloat(getComputedStyle(el).fontSize) < 14) small.push(`${el.tagName}#${el.id}.${el.className}`);
    }
    return { width: document.documentElement.scrollWidth, small, box: getComputedStyle(document.getElementById('tablebox')).overflowX };
  });
  if (layout.width > 390 || layout.small.length || layout.box !== 'auto')
    fail(`phone layout: ${JSON.stringify(layout)}`);
  await phone.screenshot({ path: screenshot.replace(/\.png$/, '-phone.png'), fullPage: true });
  const phoneProblems = pageProblems(phone);
  if (phoneProblems) fail(phoneProblems);
  console.log(`page test passed; screenshot ${screenshot}`);
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await close();
}
const stopped = await stopServer(child);
if (stopped) {
  console.error(stopped);
  status = 1;
}
process.exit(status);
