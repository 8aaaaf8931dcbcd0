// Browser scenario: what the console shows and sends matches what the devices did, with device
// authentication and topic access rules on. Run by test_truth_browser.py against a started
// Broker: node truth_flow.js. Environment: CONSOLE_URL, MQTT_PORT, ARTIFACTS.
// Real MQTT clients make the traffic: mosquitto_sub / mosquitto_pub with credentials, and raw
// sockets for a connection that is cut without DISCONNECT.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = process.env.CONSOLE_URL;
const ART = process.env.ARTIFACTS;
const PORT = process.env.MQTT_PORT;
const SIZES = [['wide', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];
const P = '/zizoz/api/v1/';

async function until(check, what, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 250));
  }
}

function pub(id, user, password, topic, message) {
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', PORT, '-i', id, '-u', user, '-P', password,
    '-t', topic, '-m', message, '-q', '1'], { timeout: 15000, stdio: 'pipe' });
}

// A subscriber that stays connected and collects "topic payload" lines; `subscribed` resolves at
// its SUBACK.
const children = [];
function subscriber(id, user, password, filter) {
  const p = spawn('stdbuf', ['-oL', 'mosquitto_sub', '-h', '127.0.0.1', '-p', PORT, '-i', id, '-u', user, '-P', password,
    '-t', filter, '-q', '1', '-v', '-d']);
  const lines = [];
  let out = '';
  const subscribed = new Promise((resolve) => p.stdout.on('data', (d) => {
    out += String(d);
    lines.push(...String(d).split('\n').filter((l) => l && !/^Client /.test(l)));
    if (/SUBACK/.test(out)) resolve();
  }));
  children.push(p);
  return { lines, subscribed };
}

// A client whose connection is cut once the broker has accepted it: no DISCONNECT is sent.
function cutConnection(clientId, user, password) {
  return new Promise((resolve, reject) => {
    const str = (s) => { const b = Buffer.from(s); return Buffer.concat([Buffer.from([b.length >> 8, b.length & 255]), b]); };
    const body = Buffer.concat([Buffer.from([0, 4, 0x4d, 0x51, 0x54, 0x54, 4, 0xc2, 0, 60]), str(clientId), str(user), str(password)]);
    const connect = Buffer.concat([Buffer.from([0x10, body.length]), body]);
    const s = net.connect(Number(PORT), '127.0.0.1', () => s.write(connect));
    s.once('data', (d) => {
      if (d[0] !== 0x20 || d[3] !== 0) { s.destroy(); reject(new Error('CONNECT refused: ' + d.toString('hex'))); return; }
      s.resetAndDestroy();
      resolve();
    });
    s.on('error', () => {});
  });
}

async function login(page) {
  await page.goto(BASE + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', 'admin');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

// A console route called from the page itself (same origin, the session cookie), as the tabs do.
function call(page, route, form, method) {
  return page.evaluate(async ([r, f, m]) => {
    const init = { method: m || (f ? 'POST' : 'GET'), credentials: 'same-origin' };
    if (f) init.body = new URLSearchParams(f);
    const res = await fetch(r, init);
    return res.json();
  }, [route, form || null, method || null]);
}

async function tab(page, id) {
  await page.evaluate((t) => { location.hash = t; }, id);
  await page.waitForSelector(`#tab-${id}:not([hidden])`);
}

// Screenshots at both sizes, light and dark, each in a fresh page of the logged-in context.
async function shots(context, name, prepare) {
  for (const [tag, viewport] of SIZES) {
    for (const scheme of ['light', 'dark']) {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme: scheme });
      await prepare(page);
      await page.screenshot({ path: path.join(ART, `truth-${name}-${tag}-${scheme}.png`), fullPage: true });
      await page.close();
    }
  }
}

// WCAG contrast ratio of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

async function scenario(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await login(page);
  await page.waitForSelector('#kpi-disconnected:not(:text("–"))');

  // Credentials: "dev" may do everything; "narrow" may publish only on ok/#.
  assert.equal((await call(page, P + 'auth/', { auth_key: 'dev', auth_token: 'pw', auth_clients: '*' })).status, 'Success');
  assert.equal((await call(page, P + 'auth/', { auth_key: 'narrow', auth_token: 'pw2', auth_clients: '*' })).status, 'Success');
  assert.equal((await call(page, P + 'topic_acl', { username: 'narrow', publish_access: 'allow', publish_topics: 'ok/#',
    subscribe_access: 'allow', subscribe_topics: '#' })).status, 'Success');

  // Two wildcard subscribers of the telemetry, and a publisher of it.
  const plus = subscriber('wild-plus', 'dev', 'pw', 'tele/+/temp');
  const hash = subscriber('wild-hash', 'dev', 'pw', 'tele/#');
  await plus.subscribed;
  await hash.subscribed;
  pub('sensor-1', 'dev', 'pw', 'tele/s1/temp', '21.5');
  await until(() => plus.lines.includes('tele/s1/temp 21.5') && hash.lines.includes('tele/s1/temp 21.5'), 'the telemetry at both subscribers');

  // ---- topics: wildcard subscribers counted, the console's send reaches them ----
  await tab(page, 'topics');
  await page.fill('#topic-search', 'tele/');
  await page.waitForSelector('#topic-rows tr[data-topic="tele/s1/temp"]');
  await page.click('#topic-rows tr[data-topic="tele/s1/temp"] .link-btn');
  await page.waitForSelector('#subscribers-count:text("2 clients")');
  assert.equal(await page.locator('#subscribers-list tr', { hasText: 'wild-' }).count(), 2);
  await page.fill('#topic-message', 'from-console');
  await page.click('#topic-send');
  await page.waitForSelector('#topic-send-msg.ok');
  await until(() => plus.lines.includes('tele/s1/temp from-console') && hash.lines.includes('tele/s1/temp from-console'),
    'the console message at both subscribers: ' + plus.lines + ' | ' + hash.lines);
  // A subscription filter is marked as one and offers no send form.
  await page.waitForSelector('#topic-rows tr[data-topic="tele/#"] .filter-mark');
  await page.click('#topic-rows tr[data-topic="tele/#"] .link-btn');
  await page.waitForSelector('#topic-kind:text("Subscription filter")');
  assert.equal(await page.locator('#topic-send').count(), 0);
  await page.waitForSelector('#subscribers-count:text("1 client")');

  // ---- an access-rule refusal shows in the error log with its text, by itself ----
  await tab(page, 'errors');
  await page.waitForSelector('#error-state .state, #error-rows tr');
  pub('narrow-1', 'narrow', 'pw2', 'secret/plan', 'x');
  const refusal = page.locator('#error-rows tr', { hasText: 'narrow-1' });
  await until(async () => (await refusal.count()) > 0, 'the refusal in the error log without a click');
  const refusalText = await refusal.first().innerText();
  assert.match(refusalText, /No access right to Publish/);
  assert.match(refusalText, /secret\/plan/);
  assert.doesNotMatch(refusalText, /Unknown Error/);

  // ---- disconnects: a clean one and a cut one, each told the right way round ----
  pub('clean-dev', 'dev', 'pw', 'ok/x', 'bye');
  await cutConnection('cut-dev', 'dev', 'pw');
  await tab(page, 'devices');
  for (const [id, endedBy, how] of [['clean-dev', 'The device', /sent DISCONNECT/], ['cut-dev', 'Nobody: the connection was cut', /Ungraceful/]]) {
    // The list follows the devices by itself: no refresh is clicked.
    await page.waitForSelector(`#device-rows tr[data-client="${id}"] .badge-off`, { timeout: 30000 });
    await page.click(`#device-rows tr[data-client="${id}"] .link-btn`);
    await page.waitForSelector(`#detail-client:text-is("${id}")`);
    await page.waitForSelector('#device-detail .ended-by');
    assert.equal(await page.textContent('#device-detail .ended-by'), endedBy);
    assert.match(await page.textContent('#device-detail .ended-how'), how);
    // An offline device's Disconnect button looks disabled.
    const look = await page.$eval('#device-disconnect', (b) => [b.disabled, getComputedStyle(b).opacity, getComputedStyle(b).cursor]);
    assert.deepEqual([look[0], Number(look[1]) < 0.6, look[2]], [true, true, 'not-allowed']);
  }
  // The sub-tabs of the messages: they name their panel, the arrow keys move between them.
  assert.ok(await page.getAttribute('#messages-published', 'aria-controls'));
  await page.focus('#messages-published');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getAttribute('#messages-sent', 'aria-selected'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'messages-sent');
  // The focus ring stands out from the page (3:1 at least).
  const ring = await page.evaluate(() => {
    const el = document.activeElement;
    return [getComputedStyle(el).outlineColor, getComputedStyle(document.querySelector('.card')).backgroundColor];
  });
  assert.ok(contrast(ring[0], ring[1]) >= 3, 'focus ring contrast ' + ring);

  // ---- the dashboard's disconnected count is the device list's ----
  const listed = async () => {
    const r = await call(page, P + 'device/list/?page=1&status=inact');
    return r.devices.length;
  };
  await tab(page, 'dashboard');
  await until(async () => {
    const n = await listed();
    await page.evaluate(() => location.reload());
    await page.waitForSelector('#kpi-disconnected:not(:text("–"))');
    return Number(await page.textContent('#kpi-disconnected')) === n && n >= 4;
  }, 'the dashboard count of disconnected devices equal to the list');
  // The chart keeps its samples for the session and says what it shows in words.
  await until(async () => (await page.evaluate(() => JSON.parse(sessionStorage.getItem('lumora.dashboard.samples') || '[]').length)) >= 2,
    'two samples of the dashboard', 40000);
  await page.reload();
  await page.waitForSelector('#dashboard-chart[aria-label*="latest"]');
  assert.match(await page.textContent('#dashboard-chart-alt'), /Messages received per 10 seconds: latest \d+/);

  // ---- the token dialog asks before it replaces a token ----
  await page.click('#token-button');
  await page.waitForSelector('#token-body .empty');
  await page.click('#token-generate');  // no token yet: nothing to lose, nothing asked
  await page.waitForSelector('#token-text');
  const first = await page.textContent('#token-text');
  await page.click('#token-generate');
  await page.waitForSelector('#confirm-title:text("Replace the API token?")');
  assert.match(await page.textContent('dialog[open]:has(#confirm-ok)'), /current token stops working/);
  await page.screenshot({ path: path.join(ART, 'truth-token-confirm-wide-light.png') });
  await page.click('#confirm-cancel');
  assert.equal(await page.textContent('#token-text'), first);
  await page.click('#token-generate');
  await page.click('#confirm-ok');
  await until(async () => (await page.textContent('#token-text')) !== first, 'the new token');
  await page.click('#token-dialog [data-close]');

  // ---- screenshots: light and dark, desktop and phone ----
  await shots(context, 'dashboard', async (p) => {
    await p.goto(BASE + '/#dashboard');
    await p.waitForSelector('#dashboard-chart .u-wrap, #dashboard-chart[aria-label]');
  });
  await shots(context, 'device', async (p) => {
    await p.goto(BASE + '/#devices');
    await p.click('#device-rows tr[data-client="cut-dev"] .link-btn');
    await p.waitForSelector('#device-detail .ended-by');
  });
  await shots(context, 'topic', async (p) => {
    await p.goto(BASE + '/#topics');
    await p.fill('#topic-search', 'tele/');
    await p.click('#topic-rows tr[data-topic="tele/s1/temp"] .link-btn');
    await p.waitForSelector('#subscribers-count:text("2 clients")');
  });
  await shots(context, 'filter', async (p) => {
    await p.goto(BASE + '/#topics');
    await p.fill('#topic-search', 'tele/');
    await p.click('#topic-rows tr[data-topic="tele/#"] .link-btn');
    await p.waitForSelector('#topic-kind');
  });
  await shots(context, 'errors', async (p) => {
    await p.goto(BASE + '/#errors');
    await p.waitForSelector('#error-rows tr');
  });
  assert.deepEqual(errors, []);
  await context.close();
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    await scenario(browser);
    console.log('ok');
  } finally {
    children.forEach((c) => c.kill('SIGTERM'));
    await browser.close();
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
