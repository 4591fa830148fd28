// The virtual device's page in a real browser, on the real image: what the display's dots
// show, the keys, the LED and the sounder, the board's controls, a saved run replayed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import * as h from './harness.mjs';

// Where no browser can be had the tests say so and skip (CTest: status 77); never in CI.
{
  let why = null;
  if (!h.findChromium()) why = 'no chromium on PATH';
  else if (!existsSync(path.join(h.HERE, 'node_modules', 'playwright-core'))) why = 'playwright-core is not installed (npm ci in tests/web)';
  else if (!existsSync(h.SIM) || !existsSync(h.IMAGE)) why = `no ${h.SIM} or ${h.IMAGE}: build first`;
  if (why) {
    if (process.env.CI === 'true') {
      console.error(`browser tests cannot run in CI: ${why}`);
      process.exit(1);
    }
    console.log(`SKIP: the browser tests need a browser: ${why}`);
    process.exit(77);
  }
}

const RATE_SCREEN = ['----    ', 'uS/h Low'];
const MAX_SCREEN = ['********', '**:**:**'];
const SPLASH = ['Vemlik-9', 'ver0.96 '];
const FRESH_CLOCK = 1222272738;  // 2008-09-24 16:12:18

// `node device.test.mjs CASE` runs that case alone: CTest runs each as its own test, in
// parallel (each with its own server on a free port, its own browser and its own out dir).
const only = process.argv[2];
const cases = new Set();
function deviceCase(key, name, fn) {
  assert.ok(!cases.has(key), `two cases named ${key}`);
  cases.add(key);
  if (!only || only === key) test(name, fn);
}

let browser;
before(async () => { browser = await h.launchBrowser(); });
after(async () => { await browser?.close(); });

// A fresh server and page for each case; the server must still answer at the end and stop
// on q with status 0. The device starts paused at power-on: each case runs the board time it
// needs (h.run), so what it sees does not depend on how fast the machine is.
async function withDevice(fn, extra = []) {
  const server = await h.startServer(extra);
  const page = await h.openPage(browser, server.url);
  try {
    await fn(page, server);
    assert.deepEqual(page.errors, [], 'the page threw');
  } finally {
    await page.context().close();
    const code = await server.stop();
    assert.equal(code, 0, `vemlik-sim ended with ${code}: ${server.stderr()}`);
  }
}

// The display's dots as the page draws the paused board now.
async function showing(page, rows) {
  const lcd = await h.readLcd(page);
  assert.deepEqual(lcd.rows, rows, 'the display\'s dots');
  return lcd;
}
const state = (page) => page.evaluate(() => window.vemlik.state);
const bezel = (page) => page.locator('#bezel').screenshot();

async function matchesReference(page, name) {
  const r = await h.compareWithReference(page, await bezel(page), name);
  assert.ok(r.share <= 0.01, `${name}: ${(r.share * 100).toFixed(2)}% of the pixels differ from the reference${r.size ? ` (${r.size})` : ''}`);
}

// The blinking cursor in its underline phase (the block's phase hides the cell), so that a
// picture is repeatable and the digits under it can be read.
async function offBlink(page) {
  const ok = await h.runUntil(page, () => !window.vemlik.state.lcd.blink, null, 50, 2000);
  assert.ok(ok, 'the blink never came to its underline phase');
}

// From power-on to the rate screen: the crystal's start (1.1 s), then the 1 s splash.
const toRateScreen = async (page) => {
  await h.run(page, 3000);
  return showing(page, RATE_SCREEN);
};

// From the rate screen to the clock editor, by the keyboard: NEXT four times to the
// settings prompt, OK, NEXT three times to the clock, where the clock is set, then OK.
async function openClockEditor(page, clock) {
  await toRateScreen(page);
  await h.press(page, 'nnnnonnn');
  const lcd = await h.readLcd(page);
  assert.match(lcd.rows[0], /^\d\d:\d\d:\d\d$/, `the clock: ${lcd.rows}`);
  assert.equal(lcd.cursor.length, 0, `the clock, before the editor: ${lcd.rows}`);
  assert.equal((await h.api(page, 'api/board', { rtc: clock })).status, 200);
  await h.press(page, 'o');
  await offBlink(page);
  return h.readLcd(page);
}

deviceCase('splash', 'the splash shows as dots, then the rate screen; both look as they should', async () => {
  await withDevice(async (page) => {
    await h.api(page, 'api/board', { power: 'off' });
    await page.waitForFunction(() => !window.vemlik.state.powered);
    assert.equal((await h.readLcd(page)).state, 'off');
    await h.api(page, 'api/board', { power: 'on' });
    await page.waitForFunction(() => window.vemlik.state.powered);
    await h.run(page, 1500);
    await showing(page, SPLASH);
    await matchesReference(page, 'splash');
    await h.run(page, 1500);
    const lcd = await showing(page, RATE_SCREEN);
    assert.equal(lcd.state, 'on');
    assert.deepEqual(lcd.cursor, [], 'no cursor on the rate screen');
    await matchesReference(page, 'rate_screen');
    // The page's own step button runs 100 ms of the paused board.
    const t = (await state(page)).t_ms;
    await page.locator('#step').click();
    await h.shown(page, t + 100);
    assert.equal((await h.serverState(page)).t_ms, t + 100);
    // The page as the README shows it.
    const shot = await page.screenshot();
    mkdirSync(h.OUT, { recursive: true });
    writeFileSync(path.join(h.OUT, 'page.png'), shot);
    if (process.env.VEMLIK_UPDATE_REFERENCES === '1') writeFileSync(path.join(h.ROOT, 'docs', 'web-page.png'), shot);
  });
});

deviceCase('next_and_combination', 'a click on NEXT shows the maximum screen, and OK+NEXT held together reach the device as both', async () => {
  await withDevice(async (page) => {
    await toRateScreen(page);
    await h.tap(page, 'next');
    await showing(page, MAX_SCREEN);
    // A combination: two keys down at once on the device.
    await h.keyAct(page, async () => { await page.keyboard.down('o'); await page.keyboard.down('n'); }, 2, 100);
    assert.equal((await state(page)).keys, 3);
    assert.equal(await page.locator('#key-ok').getAttribute('data-held'), 'true');
    assert.equal(await page.locator('#key-next').getAttribute('data-held'), 'true');
    await h.keyAct(page, async () => { await page.keyboard.up('n'); await page.keyboard.up('o'); }, 2, 300);
    assert.equal((await state(page)).keys, 0);
  });
});

deviceCase('clock_editor', 'the clock editor: a held OK repeats, and the editor looks as it should', async () => {
  await withDevice(async (page) => {
    let lcd = await openClockEditor(page, FRESH_CLOCK);
    assert.deepEqual(lcd.rows, ['16:12:18', '24-09-08']);
    assert.deepEqual(lcd.cursor.map((c) => [c.row, c.col]), [[1, 1]], 'the cursor on the hour');
    await matchesReference(page, 'clock_editor');

    // One tap steps the hour once; OK held for 3 s of board time steps it on and on.
    const hour = (l) => parseInt(l.rows[0].slice(0, 2), 10);
    await h.tap(page, 'ok');
    await offBlink(page);
    assert.equal(hour(await h.readLcd(page)), 17);
    const box = await page.locator('#key-ok').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await h.keyAct(page, () => page.mouse.down(), 1, 3000);
    await h.keyAct(page, () => page.mouse.up(), 1, 300);
    await offBlink(page);
    lcd = await h.readLcd(page);
    const steps = (hour(lcd) - 17 + 24) % 24;
    assert.ok(steps >= 3, `a held OK stepped the hour ${steps} times in 3 s (${lcd.rows[0]})`);
  });
});

deviceCase('led_and_alarm', 'at 1,000 cpm the LED flashes and, with the alarm at 20, the alarm sounds', async () => {
  await withDevice(async (page) => {
    await toRateScreen(page);
    await page.mouse.click(5, 5);  // a click on the page lets it play sound
    assert.equal((await h.api(page, 'api/poke', { name: 'dev_state.alarm_threshold', value: 20 })).status, 200);
    // The rate slider, as a user drags it: log scale, 10^3 cpm.
    await page.locator('#cpm').focus();
    await page.locator('#cpm').evaluate((el) => { el.value = '3'; el.dispatchEvent(new Event('input')); el.dispatchEvent(new Event('change')); });
    await page.locator('#cpm').blur();
    await page.waitForFunction(() => window.vemlik.state.board.tube.cpm === 1000);
    assert.equal(await page.locator('input[name=tube][value=cpm]').isChecked(), true);
    const f0 = (await state(page)).flashes;
    const flashed = await h.runUntil(page, (f) => window.vemlik.state.flashes >= f + 20, f0, 500, 30000);
    assert.ok(flashed, `the LED flashed for the pulses: ${(await state(page)).flashes - f0} times in 30 s`);
    await page.waitForFunction(() => document.getElementById('led').dataset.lit === 'true');
    const sounding = await h.runUntil(page, () => document.getElementById('alarm').textContent === 'SOUNDING', null, 1000, 120000);
    assert.ok(sounding, `the alarm: ${await page.locator('#alarm').textContent()}`);
    await h.run(page, 1000);
    await page.waitForFunction(() => document.getElementById('sounder').dataset.state === 'tone');
    // Web Audio: the tone's oscillator runs while the sounder sounds, the clicks tick.
    await page.waitForFunction(() => window.vemlik.toneSounding);
    assert.ok(await page.evaluate(() => window.vemlik.ticksPlayed) > 0, 'ticks were played');
    // Muted: the tone stops.
    await page.locator('#sound').uncheck();
    await page.waitForFunction(() => !window.vemlik.toneSounding);
  });
});

deviceCase('display_missing', 'a missing display shows as missing while the LED goes on flashing', async () => {
  await withDevice(async (page) => {
    await toRateScreen(page);
    await h.api(page, 'api/board', { tube: { mode: 'cpm', cpm: 1000 } });
    await page.locator('#display').uncheck();
    await page.waitForFunction(() => window.vemlik.state.board.display === false);
    const f0 = (await state(page)).flashes;
    const flashed = await h.runUntil(page, (f) => window.vemlik.state.flashes >= f + 10, f0, 500, 30000);
    assert.ok(flashed, `the LED flashed for the pulses: ${(await state(page)).flashes - f0} times in 30 s`);
    const lcd = await h.readLcd(page);
    assert.equal(lcd.state, 'missing');
    assert.ok(lcd.rows.every((r) => !/[A-Za-z0-9*-]/.test(r)), `no characters drawn: ${lcd.rows}`);
    await page.waitForFunction(() => document.getElementById('led').dataset.lit === 'true');
    assert.equal((await h.readLcd(page)).state, 'missing');
  });
});

deviceCase('saved_scenario', 'a saved scenario replayed with --script ends on the same screen', async () => {
  const out = h.OUT;
  mkdirSync(out, { recursive: true });
  let rows, file;
  await withDevice(async (page) => {
    await toRateScreen(page);
    await h.tap(page, 'next');
    await showing(page, MAX_SCREEN);
    await h.api(page, 'api/board', { tube: { mode: 'cpm', cpm: 300 } });
    await page.waitForFunction(() => window.vemlik.state.board.tube.cpm === 300);
    await h.run(page, 800);
    await h.tap(page, 'cancel', 150, 1500);
    rows = (await h.readLcd(page)).rows;
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#save-scenario').click()]);
    file = path.join(out, 'replay.scn');
    await download.saveAs(file);
  });
  const text = readFileSync(file, 'utf8');
  assert.match(text, /^hold next$/m);
  assert.match(text, /^tube cpm 300 seed \d+$/m);
  // The replay checks the screen itself (its last lines expect it); show says what it was.
  writeFileSync(file, `${text}show\n`);
  const r = spawnSync(h.SIM, ['--image', h.IMAGE, '--script', file], { encoding: 'utf8' });
  assert.equal(r.status, 0, `the replay failed:\n${r.stdout}\n${r.stderr}`);
  const shown = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.deepEqual([shown.row1, shown.row2], rows, 'the replay ends on the screen the page showed');
});

deviceCase('bad_requests', 'bad requests get a 4xx and change nothing', async () => {
  await withDevice(async (page, server) => {
    await h.run(page, 500);
    const before = await (await fetch(`${server.url}api/state`)).json();
    const cases = [
      ['api/key', 'not json'],
      ['api/key', '[]'],
      ['api/key', '{}'],
      ['api/key', '{"key":"menu","down":true}'],
      ['api/key', '{"key":"ok","down":"yes"}'],
      ['api/key', '{"key":"ok"}'],
      ['api/key', '{"key":"ok","down":true,"extra":1}'],
      ['api/board', '{"battery":5000}'],
      ['api/board', '{"battery":"full"}'],
      ['api/board', '{"tube":{"mode":"cpm","cpm":-5}}'],
      ['api/board', '{"tube":{"mode":"loud"}}'],
      ['api/board', '{"tube":{"mode":"burst","count":0,"every_ms":100}}'],
      ['api/board', '{"battery":100,"speed":7}'],  // a good field beside a bad one: neither applies
      ['api/board', '{"display":"maybe"}'],
      ['api/board', '{"reset":false}'],
      ['api/board', '{"power":"sideways"}'],
      ['api/board', '{"voltage":3}'],
      ['api/poke', '{"name":"no_such_variable","value":1}'],
      ['api/poke', '{"name":"dev_state.alarm_threshold","value":"1\\nreset"}'],
      ['api/trace', '{"record":"on"}'],
      ['api/run', '{"ms":0}'],
      ['api/run', '{"ms":-1}'],
      ['api/run', '{"ms":"100"}'],
      ['api/run', '{"ms":1e12}'],
      ['api/run', '{"ms":100,"keys":"n"}'],
      ['api/run', '{}'],
    ];
    for (const [p, body] of cases) {
      const res = await fetch(`${server.url}${p}`, { method: 'POST', body });
      assert.ok(res.status >= 400 && res.status < 500, `${p} ${body}: ${res.status}`);
    }
    assert.equal((await fetch(`${server.url}api/nothing`, { method: 'POST', body: '{}' })).status, 404);
    const afterwards = await (await fetch(`${server.url}api/state`)).json();
    assert.deepEqual(afterwards.board, before.board);
    assert.equal(afterwards.keys, 0);
    assert.equal(afterwards.t_ms, before.t_ms, 'paused: time stood still');
    const scenario = await (await fetch(`${server.url}api/scenario`)).text();
    assert.doesNotMatch(scenario, /reset|battery 100|hold/);
    // A step is board time of the paused device alone: running with the clock, it is refused.
    assert.equal((await h.api(page, 'api/board', { speed: 1 })).status, 200);
    const refused = await h.api(page, 'api/run', { ms: 100 });
    assert.equal(refused.status, 409, refused.text);
    assert.match(refused.text, /pause it first/);
  });
});

deviceCase('two_pages', 'two pages share the one board; closing them leaves the server running', async () => {
  await withDevice(async (page, server) => {
    await toRateScreen(page);
    const second = await h.openPage(browser, server.url);
    await second.waitForFunction(() => window.vemlik.state.pages === 2);
    await h.tap(second, 'next');
    await h.shown(page, (await h.serverState(page)).t_ms);
    await showing(page, MAX_SCREEN);
    await showing(second, MAX_SCREEN);
    await second.context().close();
    await page.waitForFunction(() => window.vemlik.state.pages === 1);
    // The page gone, the device runs on with the clock.
    await h.api(page, 'api/board', { speed: 10 });
    await page.close();
    const now = async () => (await (await fetch(`${server.url}api/state`)).json()).t_ms;
    const t0 = await now();
    let t1 = t0;
    const hangs = Date.now() + 30000;  // only decides that the board never moves
    while (t1 <= t0 && Date.now() < hangs) t1 = await now();
    assert.ok(t1 > t0, 'time runs on with no page');
  });
});

deviceCase('port_in_use', 'a port in use is a clear error', async () => {
  const first = await h.startServer();
  try {
    // The timeout only decides that the second server hangs instead of refusing the port.
    const r = spawnSync(h.SIM, ['--image', h.IMAGE, '--web', String(first.port)], { encoding: 'utf8', input: '', timeout: 60000 });
    assert.equal(r.status, 2);
    assert.match(r.stderr, new RegExp(`cannot listen on 127\\.0\\.0\\.1 port ${first.port}: the port is in use`));
  } finally {
    assert.equal(await first.stop(), 0);
  }
});

deviceCase('vcd_trace', 'the pin trace of the run saves as a VCD', async () => {
  await withDevice(async (page, server) => {
    assert.equal((await fetch(`${server.url}api/trace.vcd`)).status, 409, 'nothing recorded yet');
    await page.locator('#trace').check();
    await page.waitForFunction(() => window.vemlik.state.board.trace === true);
    await h.tap(page, 'ok', 150, 500);
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#save-vcd').click()]);
    const vcd = readFileSync(await download.path(), 'utf8');
    assert.match(vcd, /\$enddefinitions/);
    // OK went low and high again in the trace.
    const id = vcd.match(/\$var wire 1 (\S+) PB5_ok \$end/);
    assert.ok(id, 'PB5_ok is traced');
    const esc = id[1].replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.match(vcd, new RegExp(`^0${esc}$`, 'm'));
    await page.locator('#trace').uncheck();
    await page.waitForFunction(() => window.vemlik.state.board.trace === false);
  });
});

// A case asked for by a name no case has must not pass by running nothing.
if (only && !cases.has(only)) {
  console.error(`no browser case named ${only}; the cases: ${[...cases].join(' ')}`);
  process.exit(1);
}
