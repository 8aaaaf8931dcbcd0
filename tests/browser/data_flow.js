// Browser scenario of the console's data tabs, run by test_data_browser.py against a started
// Broker with persistence: node data_flow.js. Environment: CONSOLE_URL, MQTT_PORT, ARTIFACTS.
// Real MQTT clients (mosquitto_pub / mosquitto_sub, a raw socket for a refused CONNECT) make the
// traffic; every device-supplied text carries markup that must show as text and never run.
// The TLS switch comes last: it ends the broker.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = process.env.CONSOLE_URL;
const ART = process.env.ARTIFACTS;
const PORT = process.env.MQTT_PORT;
const SIZES = [['wide', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];
const MARK = (n) => `<img src=x onerror=window.hacked=${n}>`;

function pub(args) {
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', PORT, ...args], { timeout: 15000 });
}

// A subscriber that stays connected and collects "topic payload" lines with their QoS.
const children = [];
function subscriber(id, topic, qos) {
  const p = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', PORT, '-i', id, '-t', topic, '-q', String(qos), '-v', '-F', '%q %t %p']);
  const lines = [];
  p.stdout.on('data', (d) => lines.push(...String(d).split('\n').filter(Boolean)));
  children.push(p);
  return { lines, stop: () => p.kill('SIGTERM') };
}

async function until(check, what, timeout = 20000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// A client that sends a second CONNECT: the broker closes it and records an error of its id.
function protocolError(clientId) {
  return new Promise((resolve) => {
    const id = Buffer.from(clientId);
    const vh = Buffer.from([0, 4, 0x4d, 0x51, 0x54, 0x54, 4, 2, 0, 60, id.length >> 8, id.length & 255]);
    const body = Buffer.concat([vh, id]);
    const connect = Buffer.concat([Buffer.from([0x10, body.length]), body]);
    const s = net.connect(Number(PORT), '127.0.0.1', () => s.write(connect));
    s.once('data', () => s.write(connect));
    s.on('close', resolve);
    s.on('error', resolve);
    setTimeout(() => { s.destroy(); resolve(); }, 3000);
  });
}

async function login(page) {
  await page.goto(BASE + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', 'admin');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

async function tab(page, id) {
  await page.evaluate((t) => { location.hash = t; }, id);
  await page.waitForSelector(`#tab-${id}:not([hidden])`);
}

async function noScriptRan(page) {
  assert.equal(await page.evaluate(() => window.hacked), undefined, 'injected markup ran');
  assert.equal(await page.locator('#tab-sections img, #zoom img').count(), 0, 'injected markup became an element');
}

async function shots(browser, name, prepare) {
  for (const [tag, viewport] of SIZES) {
    const page = await browser.newPage({ viewport });
    await login(page);
    await prepare(page);
    await page.screenshot({ path: path.join(ART, `data-${name}-${tag}.png`) });
    await noScriptRan(page);
    await page.close();
  }
}

async function main(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await login(page);
  assert.equal(await page.textContent('#tab-title'), 'Dashboard');

  // ---- traffic of real clients ----
  const cmd = subscriber('cmd-dev', 'cmd/#', 2);
  pub(['-i', MARK(1), '-t', 'inj/' + MARK(2), '-m', MARK(3), '-q', '1']);
  pub(['-i', 'sensor-1', '-t', 'env/temp', '-m', '21.5', '-q', '1']);
  await protocolError(MARK(5));

  // ---- devices: list, detail, send command, rename ----
  await tab(page, 'devices');
  await page.waitForSelector('#device-rows tr[data-client="cmd-dev"]', { timeout: 20000 });
  await until(async () => (await page.locator(`#device-rows tr[data-client="${MARK(1)}"]`).count()) ||
    (await page.click('#device-refresh'), 0), 'the injected device');
  const injected = await page.locator(`#device-rows tr[data-client="${MARK(1)}"]`).innerText();
  assert.ok(injected.includes(MARK(1)), injected);
  await page.fill('#device-search', 'cmd-');
  await page.waitForSelector('#device-rows tr:only-child[data-client="cmd-dev"]');
  await page.click('#device-rows tr[data-client="cmd-dev"] .link-btn');
  await page.waitForSelector('#detail-subscriptions tr:has-text("cmd/#")');
  assert.match(await page.textContent('#device-detail'), /No last will/);
  await page.fill('#command-topic', 'cmd/light');
  await page.fill('#command-message', 'on');
  await page.click('#command-send');
  await page.waitForSelector('#detail-action-msg.ok');
  await until(() => cmd.lines.includes('2 cmd/light on'), 'the command at the subscriber: ' + cmd.lines);
  await page.fill('#rename-input', MARK(4));
  await page.click('#rename-button');
  await page.waitForSelector('#detail-action-msg:text("Renamed")');
  await page.waitForSelector(`#device-rows tr[data-client="cmd-dev"] td:text-is("${MARK(4)}")`);
  await page.screenshot({ path: path.join(ART, 'data-devices-detail-wide.png'), fullPage: true });
  await noScriptRan(page);

  // ---- topics: the injected topic as text, counts, send to the topic ----
  await tab(page, 'topics');
  await page.waitForSelector(`#topic-rows tr[data-topic="inj/${MARK(2)}"]`);
  await page.fill('#topic-search', 'cmd/l');
  await page.waitForSelector('#topic-rows tr[data-topic="cmd/light"]');
  await page.click('#topic-rows tr[data-topic="cmd/light"] .link-btn');
  await page.waitForSelector('#subscribers-count');
  await page.fill('#topic-message', 'all-on');
  await page.selectOption('#topic-qos', '1');
  await page.click('#topic-send');
  await page.waitForSelector('#topic-send-msg.ok');
  await until(() => cmd.lines.includes('1 cmd/light all-on'), 'the topic message at the subscriber: ' + cmd.lines);
  await noScriptRan(page);

  // ---- error log: the second CONNECT, with the client id as text ----
  await tab(page, 'errors');
  const errorRow = page.locator('#error-rows tr', { hasText: MARK(5) });
  await until(async () => (await errorRow.count()) || (await page.click('#error-refresh'), 0), 'the error row');
  await noScriptRan(page);

  // ---- dashboards and widgets ----
  await tab(page, 'dashboards');
  await page.waitForSelector('#board-state:has-text("No dashboards yet")');
  await page.click('#board-new');
  await page.fill('#board-name', 'Plant ' + MARK(6));
  await page.fill('#board-desc', 'Line 1');
  await page.click('#board-create');
  await page.waitForSelector('#board-state:has-text("no widgets yet")');
  await page.click('#widget-add');
  await page.waitForSelector('#widget-device option[value="sensor-1"]', { state: 'attached' });
  await page.selectOption('#widget-device', 'sensor-1');
  await page.waitForSelector('#widget-topic option[value="env/temp"]', { state: 'attached' });
  await page.selectOption('#widget-topic', 'env/temp');
  await page.waitForSelector('#widget-key option[value="message-float"]', { state: 'attached' });
  await page.fill('#widget-name', 'Temperature ' + MARK(7));
  await page.selectOption('#widget-type', 'gauge');
  await page.fill('#widget-max', '40');
  await page.fill('#widget-unit', '°C');
  await page.click('#widget-save');
  const gauge = page.locator('#widget-grid .widget .gauge-value');
  await until(async () => (await gauge.textContent()) === '21.5 °C', 'the latest value in the gauge');
  // A live value from the feed.
  pub(['-i', 'sensor-1', '-t', 'env/temp', '-m', '22.75', '-q', '1']);
  await until(async () => (await gauge.textContent()) === '22.75 °C', 'the live value in the gauge');
  await noScriptRan(page);
  await page.screenshot({ path: path.join(ART, 'data-dashboards-wide.png') });

  // The export of today as a CSV file made by the page.
  await page.click('#widget-grid .widget button:has-text("Export")');
  await page.fill('#export-from', new Date().toLocaleDateString('sv'));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#export-go')]);
  const csv = fs.readFileSync(await download.path(), 'utf8');
  assert.match(csv, /^"time","message"\r\n/);
  assert.match(csv, /"22\.75"/);
  assert.match(csv, /"21\.5"/);
  await page.waitForSelector('#export-msg:text("2 rows exported.")');

  // The zoom page.
  const href = await page.getAttribute('#widget-grid .widget a:has-text("Zoom")', 'href');
  const zoom = await context.newPage();
  await zoom.goto(BASE + href);
  await zoom.waitForSelector('#zoom-widget .gauge-value:text("22.75 °C")');
  assert.ok((await zoom.textContent('#zoom-title')).includes(MARK(7)));
  assert.equal(await zoom.evaluate(() => window.hacked), undefined);
  for (const [tag, viewport] of SIZES) {
    await zoom.setViewportSize(viewport);
    await zoom.waitForTimeout(300);
    await zoom.screenshot({ path: path.join(ART, `data-zoom-${tag}.png`) });
  }
  await zoom.close();

  // ---- dashboard ----
  await tab(page, 'dashboard');
  await until(async () => Number(await page.textContent('#kpi-messages')) > 0, 'the message count');
  await page.waitForSelector('#dash-messages li:has-text("env/temp")');
  await noScriptRan(page);

  // ---- screenshots of every tab at both sizes ----
  for (const t of ['dashboard', 'devices', 'topics', 'errors', 'dashboards', 'settings']) {
    await shots(browser, t, async (p) => {
      await tab(p, t);
      await p.waitForTimeout(1200);
    });
  }

  // ---- settings: the mirror and the TLS switch, which ends the broker ----
  await tab(page, 'settings');
  await page.waitForSelector('#conf-rows tr[data-key="ENCRYPTION.TLS_ENCRYPTION"]');
  assert.match(await page.textContent('#conf-note'), /next start takes the values from the settings files again/);
  await page.waitForSelector('#broker-properties dt');
  await page.click('#tls-switch');
  await page.waitForSelector('dialog[open] #confirm-ok');
  await page.screenshot({ path: path.join(ART, 'data-tls-confirm-wide.png') });
  await page.click('#confirm-ok');
  await page.waitForSelector('#tls-stopping:has-text("The broker is stopping")');
  await page.screenshot({ path: path.join(ART, 'data-tls-stopping-wide.png') });
  cmd.stop();
  assert.deepEqual(errors, []);
  await context.close();
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
  try {
    await main(browser);
    console.log('data scenario passed');
  } catch (e) {
    console.error(e && e.stack ? e.stack : e);
    process.exitCode = 1;
  } finally {
    children.forEach((c) => c.kill('SIGTERM'));
    await browser.close();
  }
})();
