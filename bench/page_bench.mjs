// The page's time for a file, in headless chromium, from choosing it to the
// last row available (the page's own status line of the end), beside curl
// posting the same molecules in one request to the same server; pairs run
// in turn, the medians and their ratio printed.
// Arguments: FILE MODEL RUNS SERVER [ARGS...]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { browserDriver, startServer, stopServer, launchBrowser, openPage } from '../tests/web/harness.mjs';

const [file, model, runs, serverExe, ...serverArgs] = process.argv.slice(2);
const { chromium, puppeteer } = browserDriver();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const { child, port } = await startServer(serverExe, serverArgs);
const { browser, close } = await launchBrowser(puppeteer, chromium);
const body = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-pagebench-')), 'body.json');
fs.writeFileSync(body, JSON.stringify({ model, sdf: fs.readFileSync(file, 'utf8') }));
const pageMs = [], curlMs = [];
try {
  const page = await openPage(browser, port, 1280, 1000);
  for (let i = 0; i < Number(runs); i++) {
    await page.$eval('#status', (p) => { p.textContent = ''; });
    const t0 = performance.now();
    await (await page.$('#file')).uploadFile(file);
    await page.waitForFunction(() => / molecules? with /.test(document.getElementById('status').textContent),
      { timeout: 600000, polling: 20 });
    pageMs.push(performance.now() - t0);
    const c0 = performance.now();
    execFileSync('curl', ['-s', '-o', '/dev/null', '-H', 'Content-Type: application/json', '--data-binary', `@${body}`,
      `http://127.0.0.1:${port}/api/estimate`]);
    curlMs.push(performance.now() - c0);
  }
  const status = await page.$eval('#status', (p) => p.textContent);
  console.log(`${path.basename(file)}: ${status}`);
  console.log(`page  median ${median(pageMs).toFixed(0)} ms (min ${Math.min(...pageMs).toFixed(0)}, max ${Math.max(...pageMs).toFixed(0)})`);
  console.log(`curl  median ${median(curlMs).toFixed(0)} ms (min ${Math.min(...curlMs).toFixed(0)}, max ${Math.max(...curlMs).toFixed(0)})`);
  console.log(`page / curl ${(median(pageMs) / median(curlMs)).toFixed(2)}`);
} finally {
  await close();
  fs.rmSync(path.dirname(body), { recursive: true, force: true });
  await stopServer(child);
}
