// What the browser tests share: the virtual device's server on the real image, Debian's
// chromium driven by playwright-core, and reading the display back from its dots.
import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, '..', '..');
export const SIM = process.env.VEMLIK_SIM || path.join(ROOT, 'build', 'host', 'vemlik-sim');
export const IMAGE = process.env.VEMLIK_IMAGE || path.join(ROOT, 'build', 'target', 'firmware.elf');
// Where a case writes what it saves (pictures that differ, the saved run); one per case
// when the cases run in parallel.
export const OUT = process.env.VEMLIK_WEB_OUT || path.join(HERE, 'out');

// Debian's chromium, found on PATH.
export function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    for (const dir of (process.env.PATH || '').split(path.delimiter)) {
      const file = path.join(dir || '.', name);
      try {
        accessSync(file, constants.X_OK);
        return file;
      } catch { /* not here */ }
    }
  }
  return null;
}

// The character ROM as the tree holds it, read here independently of the page: the test
// decodes the canvas's dots with it.
export function romPatterns() {
  const text = readFileSync(path.join(ROOT, 'tools', 'web', 'hd44780-a00.txt'), 'utf8');
  const byPattern = {};
  for (const line of text.split('\n')) {
    if (!/^[0-9A-F]{2} /.test(line)) continue;
    const w = line.trim().split(/\s+/);
    byPattern[w.slice(1, 9).join(' ')] = parseInt(w[0], 16);
  }
  return byPattern;
}

// Starts `vemlik-sim --web 0 --web-paused` (any free port, the board standing still at
// power-on until a case runs it) and waits for the address it prints.
export async function startServer(extra = []) {
  const child = spawn(SIM, ['--image', IMAGE, '--web', '0', '--web-paused', ...extra], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await new Promise((resolve, reject) => {
    // Only decides that the server hangs: it prints its address before it runs anything.
    const timer = setTimeout(() => reject(new Error(`no address printed; stderr: ${err}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) { clearTimeout(timer); resolve(m[0]); }
    });
    child.on('exit', (code) => reject(new Error(`vemlik-sim exited with ${code}: ${err}`)));
  });
  return {
    url, child,
    port: Number(new URL(url).port),
    stderr: () => err,
    // q on its standard input, as on the terminal.
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const done = new Promise((r) => child.on('exit', (code) => r(code)));
      child.stdin.write('q');
      return done;
    },
  };
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

export async function openPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => window.vemlik && window.vemlik.state !== null);
  page.errors = errors;
  return page;
}

// The display as its dots show it: each cell's 5 x 8 dots sampled at their centres and
// looked up in the ROM ('?' for a pattern it does not hold), and where the cursor line or
// a block stands.
export async function readLcd(page) {
  const patterns = romPatterns();
  const cells = await page.evaluate(() => {
    const canvas = document.getElementById('lcd');
    const L = window.vemlik.lcd;
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const lit = [parseInt(L.litDot.slice(1, 3), 16), parseInt(L.litDot.slice(3, 5), 16), parseInt(L.litDot.slice(5, 7), 16)];
    const rows = [];
    for (let r = 0; r < 2; ++r) {
      const row = [];
      for (let c = 0; c < 8; ++c) {
        const bits = [];
        for (let y = 0; y < 8; ++y) {
          let v = 0;
          for (let x = 0; x < 5; ++x) {
            const [px, py] = L.dotAt(r, c, x, y);
            const i = ((py + (L.dot >> 1)) * canvas.width + px + (L.dot >> 1)) * 4;
            const on = Math.abs(data[i] - lit[0]) + Math.abs(data[i + 1] - lit[1]) + Math.abs(data[i + 2] - lit[2]) < 30;
            v = (v << 1) | (on ? 1 : 0);
          }
          bits.push(v);
        }
        row.push(bits);
      }
      rows.push(row);
    }
    return { state: canvas.dataset.state, rows };
  });
  const hex = (v) => v.toString(16).toUpperCase().padStart(2, '0');
  const text = [], cursor = [];
  cells.rows.forEach((row, r) => {
    let s = '';
    row.forEach((bits, c) => {
      const glyph = bits.slice(0, 7).concat([0]);
      if (bits[7] === 0x1f) cursor.push({ row: r + 1, col: c + 1, block: bits.every((b) => b === 0x1f) });
      const code = bits.every((b) => b === 0x1f) ? 0xff : patterns[glyph.map(hex).join(' ')];
      s += code === undefined ? '?' : code === 0xff ? '\u2588' : String.fromCharCode(code);
    });
    text.push(s);
  });
  return { state: cells.state, rows: text, cursor };
}

// Waits until the page has drawn the board at simulated time t or later. Every wait of
// these tests is on a state like this one; Playwright's own timeout (30 s) only decides
// that the page or the server hangs.
export async function shown(page, t) {
  await page.waitForFunction((t) => window.vemlik.state !== null && window.vemlik.state.t_ms >= t, t);
}

export async function api(page, pathName, body) {
  return page.evaluate(async ([p, b]) => {
    const res = await fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
    return { status: res.status, text: await res.text() };
  }, [pathName, body]);
}

// Runs `ms` of board time on the paused device (POST /api/run) and waits until each page
// given has drawn the board as that step left it. Returns the time reached, in ms.
export async function run(page, ms, ...others) {
  const r = await api(page, 'api/run', { ms });
  if (r.status !== 200) throw new Error(`api/run ${ms}: ${r.status} ${r.text}`);
  const t = JSON.parse(r.text).t_ms;
  for (const p of [page, ...others]) await shown(p, t);
  return t;
}

// The server's own state (the page's copy may be a frame old).
export const serverState = (page) => page.evaluate(async () => (await fetch('api/state')).json());

// Waits until the server has taken in n key requests in all (the page sends them in turn).
const requestsIn = (page, n) => page.waitForFunction((n) => window.vemlik.state.key_requests >= n, n);

// Does `act` (which makes the page send `requests` key requests), waits until the server
// has them all, then runs `ms` of board time: the key changes land at the board time they
// were made, however long the browser took to send them.
export async function keyAct(page, act, requests, ms) {
  const n = (await serverState(page)).key_requests;
  await act();
  await requestsIn(page, n + requests);
  if (ms > 0) await run(page, ms);
}

// A key button held with the mouse for holdMs of board time, then released, then afterMs
// more. A press shorter than the device's 120 ms minimum is held that long.
export async function tap(page, key, holdMs = 150, afterMs = 300) {
  const box = await page.locator(`#key-${key}`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await keyAct(page, () => page.mouse.down(), 1, holdMs);
  await keyAct(page, () => page.mouse.up(), 1, afterMs);
}

// The keyboard's keys (o, n, c) pressed one after the other, each followed by afterMs.
export async function press(page, letters, afterMs = 300) {
  for (const ch of letters) await keyAct(page, () => page.keyboard.press(ch), 2, afterMs);
}

// Runs the board in steps of stepMs until test() holds in the page (at most maxMs of board
// time); returns whether it came to hold.
export async function runUntil(page, test, arg, stepMs, maxMs) {
  for (let t = 0; t < maxMs; t += stepMs) {
    if (await page.evaluate(test, arg)) return true;
    await run(page, stepMs);
  }
  return page.evaluate(test, arg);
}

// The simulated time, as the page last heard it.
export const simMs = (page) => page.evaluate(() => window.vemlik.state.t_ms);

// Compares a PNG screenshot with a reference image in the tree, in the browser (its canvas
// decodes both): the share of pixels whose channels differ by more than 16 must stay under
// `tolerance`. With VEMLIK_UPDATE_REFERENCES=1 it writes the reference instead.
export async function compareWithReference(page, png, name, tolerance = 0.01) {
  const { writeFileSync } = await import('node:fs');
  const ref = path.join(HERE, 'reference', `${name}.png`);
  if (process.env.VEMLIK_UPDATE_REFERENCES === '1') {
    writeFileSync(ref, png);
    return { written: ref, share: 0 };
  }
  if (!existsSync(ref)) throw new Error(`no reference image ${ref} (VEMLIK_UPDATE_REFERENCES=1 makes it)`);
  const result = await page.evaluate(async ([a, b]) => {
    const load = async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width; c.height = img.height;
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return { w: img.width, h: img.height, d: g.getImageData(0, 0, img.width, img.height).data };
    };
    const x = await load(a), y = await load(b);
    if (x.w !== y.w || x.h !== y.h) return { size: `${x.w}x${x.h} vs ${y.w}x${y.h}`, share: 1 };
    let differ = 0;
    for (let i = 0; i < x.d.length; i += 4) {
      if (Math.max(Math.abs(x.d[i] - y.d[i]), Math.abs(x.d[i + 1] - y.d[i + 1]), Math.abs(x.d[i + 2] - y.d[i + 2])) > 16) ++differ;
    }
    return { share: differ / (x.w * x.h) };
  }, [png.toString('base64'), readFileSync(ref).toString('base64')]);
  if (result.share > tolerance) {
    const { mkdirSync } = await import('node:fs');
    mkdirSync(OUT, { recursive: true });
    writeFileSync(path.join(OUT, `${name}.png`), png);
  }
  return result;
}
