// What the page's browser tests share: the server started on a free port,
// Debian's chromium driven by puppeteer-core with no request leaving the
// server's host, the API asked directly, and downloads caught in a folder.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');

export function fail(message) {
  throw new Error(message);
}

// Exits 77 (skipped) when chromium is missing; the puppeteer module.
export function browserDriver() {
  const chromium = process.env.ORVANE_CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(chromium)) {
    console.log(`SKIP: no chromium at ${chromium} (apt-get install chromium)`);
    process.exit(77);
  }
  const require = createRequire(path.join(root, 'web', 'package.json'));
  try {
    return { chromium, puppeteer: require('puppeteer-core') };
  } catch (e) {
    console.error('puppeteer-core is missing: run `npm ci` in web/');
    process.exit(1);
  }
}

// Starts SERVER ARGS... and resolves to {child, port} once it prints
// "port N" or "...:N/".
export function startServer(exe, args) {
  const child = spawn(exe, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const look = (d) => {
      out += d;
      const m = /port (\d+)|:(\d+)\//.exec(out);
      if (m) resolve({ child, port: Number(m[1] || m[2]) });
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`the server ended with ${code}: ${out}`)));
  });
}

// The server stops cleanly on SIGTERM: exit status 0, within seconds.
export async function stopServer(child) {
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.kill('SIGTERM');
  const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
  if (!end || end.code !== 0) {
    if (!end) child.kill('SIGKILL');
    return `the server did not stop cleanly on SIGTERM: ${JSON.stringify(end)}`;
  }
  return null;
}

export async function launchBrowser(puppeteer, chromium) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-chromium-'));
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args });
  return { browser, close: async () => { await browser.close(); fs.rmSync(profile, { recursive: true, force: true }); } };
}

// A page of the server at the given size, with its errors and any request
// to another host collected; downloads go to page.downloads; estimate
// requests wait page.delay ms before they go (to catch a job under way).
export async function openPage(browser, port, width, height) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const origin = `http://127.0.0.1:${port}`;
  page.elsewhere = [];
  page.errors = [];
  page.delay = 0;
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    const url = r.url();
    if (page.delay && url.startsWith(origin + '/api/estimate')) setTimeout(() => r.continue(), page.delay);
    else if (url.startsWith(origin + '/') || url.startsWith('data:') || url.startsWith('blob:')) r.continue();
    else { page.elsewhere.push(url); r.abort(); }
  });
  page.downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-downloads-'));
  const cdp = await page.createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: page.downloads });
  await page.goto(origin + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelectorAll('#model option').length > 0, { timeout: 20000 });
  return page;
}

// Clicks a download button and returns the file's text once it is whole.
export async function downloaded(page, button, name) {
  const file = path.join(page.downloads, name);
  fs.rmSync(file, { force: true });
  await page.click(button);
  for (let i = 0; i < 300; i++) {
    if (fs.existsSync(file) && !fs.existsSync(file + '.crdownload')) {
      await new Promise((r) => setTimeout(r, 50));
      return fs.readFileSync(file, 'utf8');
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  fail(`no download ${name} after ${button}`);
}

// The API's answer for a request body, straight from the server.
// A connection the server closed as idle just as the request went out fails
// the fetch before any answer: such a request is sent once more.
export async function api(port, body, format) {
  const url = `http://127.0.0.1:${port}/api/estimate${format ? `?format=${format}` : ''}`;
  const send = () => fetch(url, { method: 'POST', body: JSON.stringify(body) });
  const r = await send().catch(send);
  if (!r.ok) fail(`the API answered ${r.status}: ${await r.text()}`);
  return format ? r.text() : (await r.json()).results;
}

// The page's problems, if any, as one message.
export function pageProblems(page) {
  const p = [];
  if (page.elsewhere.length) p.push(`requests to other hosts: ${page.elsewhere.join(' ')}`);
  if (page.errors.length) p.push(`errors on the page: ${page.errors.join('; ')}`);
  return p.join('; ');
}

// Runs a page test: the server started, the browser launched, body(port,
// browser) awaited (a thrown error fails it), both stopped; exits 0 or 1.
export async function runBrowserTest(serverExe, serverArgs, body) {
  const { chromium, puppeteer } = browserDriver();
  const { child, port } = await startServer(serverExe, serverArgs);
  const { browser, close } = await launchBrowser(puppeteer, chromium);
  let status = 0;
  try {
    await body(port, browser);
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
}
