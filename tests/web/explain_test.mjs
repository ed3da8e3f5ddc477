// Why a value, in a real browser: the typed molecules are estimated without
// explanations; clicking a row (or Enter on it) asks the API for that one
// molecule's explanation and neighbours, and shows a chart whose bars add up
// to the row's value, marks in the drawing the atoms of the term pointed at
// or selected (with hydrogens drawn first in the SMILES or the SD record),
// and draws the nearest measured molecules with the API's values.
// Arguments: SCREENSHOT MODEL SERVER [ARGS...] as for browser_test.mjs; the
// screenshot is of the explanation alone (docs/explanation.png is one).
import fs from 'node:fs';
import path from 'node:path';
import { fail, openPage, api, pageProblems, runBrowserTest } from './harness.mjs';

const [screenshot, model, serverExe, ...serverArgs] = process.argv.slice(2);

// Nitrobenzene as an SD record with its hydrogens drawn first.
function nitrobenzeneRecord() {
  const atoms = ['H', 'H', 'H', 'H', 'H', 'C', 'C', 'C', 'C', 'C', 'C', 'N', 'O', 'O'];
  const xy = [[0, 2.4], [2.1, 1.2], [2.1, -1.2], [0, -2.4], [-2.1, -1.2], [0, 1.4], [1.2, 0.7], [1.2, -0.7],
    [0, -1.4], [-1.2, -0.7], [-1.2, 0.7], [-2.5, 1.4], [-2.5, 2.8], [-3.7, 0.7]];
  const bonds = [[6, 7, 2], [7, 8, 1], [8, 9, 2], [9, 10, 1], [10, 11, 2], [11, 6, 1], [11, 12, 1], [12, 13, 2],
    [12, 14, 2], [6, 1, 1], [7, 2, 1], [8, 3, 1], [9, 4, 1], [10, 5, 1]];
  const n = (v, w) => String(v).padStart(w);
  const f = (v) => v.toFixed(4).padStart(10);
  let text = `nitrobenzene\n  hand-made\n\n${n(atoms.length, 3)}${n(bonds.length, 3)}  0  0  0  0  0  0  0  0999 V2000\n`;
  atoms.forEach((a, i) => { text += `${f(xy[i][0])}${f(xy[i][1])}${f(0)} ${a.padEnd(3)} 0  0  0  0  0  0  0  0  0  0  0  0\n`; });
  for (const [a, b, t] of bonds) text += `${n(a, 3)}${n(b, 3)}${n(t, 3)}  0\n`;
  return text + 'M  END\n$$$$\n';
}

await runBrowserTest(serverExe, serverArgs, async (port, browser) => {
  const page = await openPage(browser, port, 1280, 1000);
  const bodies = [];
  page.on('request', (r) => { if (r.url().includes('/api/estimate')) bodies.push(JSON.parse(r.postData() || '{}')); });

  // The row's value, the bars, the total, the atoms marked (each with its
  // element, read by the drawing's library from the same input).
  const panel = () => page.evaluate(() => {
    const row = document.querySelector('#results tbody tr.selected');
    const bars = [...document.querySelectorAll('#explainchart g.bar[data-index]')];
    const marked = [...document.querySelectorAll('#explaindrawing circle.marked')]
      .map((c) => Number(c.id.split(':').pop())).sort((a, b) => a - b);
    return {
      value: row?.querySelector('td.value').textContent,
      bars: bars.map((g) => ({ label: g.querySelector('text').textContent, value: Number(g.dataset.value), cls: g.getAttribute('class') })),
      total: Number(document.querySelector('#explainchart g.total')?.dataset.value),
      marked,
      near: [...document.querySelectorAll('#neighbours li')].map((li) => ({ drawn: !!li.querySelector('svg'), text: li.textContent })),
    };
  });
  // The marked atoms of the drawing as element and number of heavy
  // neighbours, read by the drawing's library from the same input.
  const markedAtoms = (input, kind) => page.evaluate(async (input, kind) => {
    const OCL = await import('/vendor/openchemlib.js');
    const mol = kind === 'sdf' ? OCL.Molecule.fromMolfile(input) : OCL.Molecule.fromSmiles(input);
    return [...document.querySelectorAll('#explaindrawing circle.marked')]
      .map((c) => Number(c.id.split(':').pop())).map((a) => mol.getAtomLabel(a) + mol.getConnAtoms(a)).sort().join(' ');
  }, input, kind);
  // Each bar with atoms, pointed at, marks the atoms the API names: their
  // elements and heavy neighbours as the input draws them (`drawn`: for
  // each input atom, element and heavy neighbours).
  const barsMarkTheirAtoms = async (terms, input, kind, drawn, what) => {
    let checked = 0;
    for (const g of await page.$$('#explainchart g.bar[data-index]')) {
      const label = await g.evaluate((e) => e.querySelector('title').textContent.replace(/: [^:]*$/, ''));
      const term = terms.find((t) => t.label === label);
      if (!term || !term.atoms.length) continue;
      await g.hover();
      const want = term.atoms.map((a) => drawn[a]).sort().join(' ');
      const got = await markedAtoms(input, kind);
      if (got !== want) fail(`${what}: pointing at "${label}" (atoms ${term.atoms}) marks ${got}, not ${want}`);
      checked++;
    }
    await page.mouse.move(5, 5);
    if ((await panel()).marked.length) fail(`${what}: atoms still marked after the pointer left the chart`);
    if (checked < 2) fail(`${what}: only ${checked} bars with atoms`);
  };
  const barHandle = async (label) => {
    for (const g of await page.$$('#explainchart g.bar[data-index]')) {
      if (await g.evaluate((e, l) => e.querySelector('title').textContent.startsWith(l + ':'), label)) return g;
    }
    return fail(`no bar "${label}" in the chart`);
  };
  const addsUp = (p, what) => {
    const sum = p.bars.reduce((s, b) => s + b.value, 0);
    if (p.bars.length < 3 || p.bars.length > 18 || Math.abs(sum - p.total) > 0.011 || p.total.toFixed(2) !== p.value)
      fail(`${what}: bars ${JSON.stringify(p.bars)} add up to ${sum}, the total ${p.total}, the row ${p.value}`);
    if (!p.bars.some((b) => /\bpos\b/.test(b.cls)) || !p.bars.some((b) => /\bneg\b/.test(b.cls)))
      fail(`${what}: no positive or no negative term: ${JSON.stringify(p.bars)}`);
  };

  // Three typed molecules: the run asks for no explanation.
  const acid = '[H]OC(=O)CCCCC';
  await page.type('#smiles', `${acid} hexanoic acid\n[O-][N+](=O)c1ccccc1 nitrobenzene\nCCO ethanol`);
  await page.click('#estimate');
  await page.waitForFunction(() => document.querySelectorAll('#results tbody tr.explainable').length === 3, { timeout: 20000 });
  if (bodies.length !== 1 || 'explain' in bodies[0] || 'neighbours' in bodies[0])
    fail(`the run's requests: ${JSON.stringify(bodies)}`);

  // A click: one request of one molecule; the chart adds up to the value.
  await page.click('#results tbody tr:nth-child(1) td:nth-child(3)');
  await page.waitForSelector('#explainchart', { timeout: 20000 });
  const asked = bodies.slice(1);
  if (asked.length !== 1 || asked[0].explain !== true || asked[0].neighbours !== 5 || asked[0].molecules?.length !== 1 ||
      asked[0].molecules[0].smiles !== acid)
    fail(`the explanation's request: ${JSON.stringify(asked)}`);
  const [fromApi] = await api(port, { model, molecules: [acid], explain: true, neighbours: 5 });
  let p = await panel();
  addsUp(p, 'hexanoic acid');
  if (p.marked.length) fail(`atoms marked before any bar is pointed at: ${p.marked}`);
  // The acid's term in the API (the hydrogen written first shifts nothing),
  // and every bar with atoms marks them; leaving the chart, nothing.
  const want = fromApi.explanation.terms.find((t) => t.label === 'carboxylic acid');
  if (!want || want.atoms.join() !== '1,2,3') fail(`the API's acid term: ${JSON.stringify(want)}`);
  await barsMarkTheirAtoms(fromApi.explanation.terms, acid, 'smiles', ['H1', 'O1', 'C3', 'O1', 'C2', 'C2', 'C2', 'C2', 'C1'],
    'hexanoic acid');
  // The neighbours: five drawings with the API's measured values and distances.
  p = await panel();
  if (p.near.length !== 5 || !p.near.every((n) => n.drawn) ||
      !fromApi.neighbours.every((n, k) => p.near[k].text.includes(`measured ${n.measured.toFixed(2)}, distance ${n.distance.toFixed(2)}`)))
    fail(`the neighbours drawn: ${JSON.stringify(p.near)}, the API: ${JSON.stringify(fromApi.neighbours)}`);

  // By keyboard: Enter on the second row, Tab to the nitro bar, Enter
  // selects it; its atoms stay marked when the focus leaves it.
  await page.focus('#results tbody tr:nth-child(2)');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /nitrobenzene/.test(document.getElementById('explaintitle').textContent) &&
    !!document.getElementById('explainchart'), { timeout: 20000 });
  addsUp(await panel(), 'nitrobenzene');
  const [nitroApi] = await api(port, { model, molecules: ['[O-][N+](=O)c1ccccc1'], explain: true });
  const withAtoms = new Set(nitroApi.explanation.terms.filter((t) => t.atoms.length).map((t) => t.label));
  await page.focus('#explainclose');
  let found = null;
  for (let k = 0; k < 20 && !found; k++) {
    await page.keyboard.press('Tab');
    const label = await page.evaluate(() => document.activeElement?.querySelector?.('title')?.textContent.replace(/: [^:]*$/, ''));
    if (withAtoms.has(label)) found = label;
  }
  if (!found) fail('Tab does not reach a bar with atoms');
  const focusedMarks = await markedAtoms('[O-][N+](=O)c1ccccc1', 'smiles');
  if (!focusedMarks) fail(`focusing "${found}" marks nothing`);
  await page.keyboard.press('Enter');
  await page.evaluate(() => document.activeElement.blur());
  if ((await markedAtoms('[O-][N+](=O)c1ccccc1', 'smiles')) !== focusedMarks) fail(`the selected "${found}" lost its atoms`);

  // An SD record with its hydrogens drawn first: the atoms as drawn.
  const sdf = path.join(page.downloads, 'nitrobenzene.sdf');
  const record = nitrobenzeneRecord();
  fs.writeFileSync(sdf, record);
  await (await page.$('#file')).uploadFile(sdf);
  await page.waitForFunction(() => document.querySelectorAll('#results tbody tr.explainable').length === 1, { timeout: 20000 });
  await page.click('#results tbody tr:nth-child(1) td:nth-child(3)');
  await page.waitForFunction(() => !!document.getElementById('explainchart'), { timeout: 20000 });
  addsUp(await panel(), 'the SD record');
  const [sdApi] = await api(port, { model, sdf: record, explain: true });
  const nitro = sdApi.explanation.terms.find((t) => t.label === 'aromatic nitro');
  if (!nitro || nitro.atoms.join() !== '11,12,13') fail(`the API's nitro term of the SD record: ${JSON.stringify(nitro)}`);
  await barsMarkTheirAtoms(sdApi.explanation.terms, record.slice(0, record.indexOf('M  END') + 6), 'sdf',
    ['H1', 'H1', 'H1', 'H1', 'H1', 'C2', 'C2', 'C2', 'C2', 'C2', 'C3', 'N3', 'O1', 'O1'], 'the SD record');

  // The picture of the README: ibuprofen's explanation, a bar with atoms selected.
  await page.$eval('#smiles', (t) => { t.value = ''; });
  await page.type('#smiles', 'CC(C)Cc1ccc(cc1)C(C)C(=O)O ibuprofen');
  await page.click('#estimate');
  await page.waitForFunction(() => document.querySelectorAll('#results tbody tr.explainable').length === 1 &&
    /ibuprofen/.test(document.querySelector('#results tbody tr').textContent), { timeout: 20000 });
  await page.click('#results tbody tr:nth-child(1) td:nth-child(3)');
  await page.waitForFunction(() => !!document.getElementById('explainchart') && document.querySelectorAll('#neighbours li svg').length === 5,
    { timeout: 20000 });
  const [ibuprofen] = await api(port, { model, molecules: ['CC(C)Cc1ccc(cc1)C(C)C(=O)O'], explain: true });
  const shown = ibuprofen.explanation.terms.find((t) => t.atoms.length > 1 && t.label.includes('aromatic')) ||
    ibuprofen.explanation.terms.find((t) => t.atoms.length);
  await (await barHandle(shown.label)).click();
  await page.mouse.move(5, 5);
  await (await page.$('#explainbox')).screenshot({ path: screenshot });

  const problems = pageProblems(page);
  if (problems) fail(problems);
  console.log(`explanation test passed; screenshot ${screenshot}`);
});
