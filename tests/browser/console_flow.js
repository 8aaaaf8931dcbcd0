// Browser scenarios of the Lumora console, run by test_console_browser.py against a started
// Broker: node console_flow.js <scenario>. Environment: CONSOLE_URL (e.g. http://localhost:8080),
// MQTT_PORT, ARTIFACTS (folder for screenshots), KEYCLOAK_URL (keycloak scenario).
// Every check is an assertion; a failing one ends the process with status 1 and its message.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = process.env.CONSOLE_URL;
const ART = process.env.ARTIFACTS;
const SIZES = [['wide', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];

async function shot(page, name) {
  await page.screenshot({ path: path.join(ART, name + '.png'), fullPage: false });
}

async function shotBoth(browser, name, prepare) {
  for (const [tag, viewport] of SIZES) {
    const page = await browser.newPage({ viewport });
    await prepare(page);
    await shot(page, `${name}-${tag}`);
    await page.close();
  }
}

async function login(page, user = 'admin', password = 'admin') {
  await page.goto(BASE + '/login');
  await page.fill('#username', user);
  await page.fill('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

// The main page opens on the dashboard; the live feed is a tab of its own.
async function showLive(page) {
  await page.evaluate(() => { location.hash = 'live'; });
  await page.waitForSelector('#feed-status:text("Live")', { timeout: 15000 });
}

function mqtt(args) {
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', process.env.MQTT_PORT, ...args], { timeout: 15000 });
}

async function scenarioDefault(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  // A wrong password shows the message and stays on the login page.
  await page.goto(BASE + '/');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.isVisible('#login-error'), false);
  await login(page, 'admin', 'wrong');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.isVisible('#login-error'), true);
  assert.match(await page.textContent('#login-error'), /Wrong user name or password/);

  // The right one lands on the main page; the cookie is stored with its quotes.
  await login(page);
  assert.equal(new URL(page.url()).pathname, '/');
  const cookie = (await context.cookies()).find((c) => c.name === 'lumora');
  assert.ok(cookie, 'no lumora cookie');
  assert.match(cookie.value, /^"[A-Za-z0-9+/=]{48}\|[A-Za-z0-9+/]{43}="$/);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Lax');
  await page.waitForSelector('#user-name:text("admin")');
  assert.equal(await page.isVisible('#logout-button'), true);
  assert.equal(await page.isVisible('#password-button'), true);

  // The live feed connects and shows a connect and a publish of a real MQTT client.
  await showLive(page);
  assert.equal(await page.isVisible('#feed-empty'), true);
  const payload = '<img src=x onerror=window.hacked=1> temperature 21.5';
  mqtt(['-i', 'sensor-<b>7</b>', '-t', 'plant/line1/temp', '-m', payload, '-q', '1']);
  await page.waitForSelector('#feed-rows tr.ev-recv', { timeout: 15000 });
  await page.waitForSelector('#feed-rows tr.ev-connect');
  const row = await page.locator('#feed-rows tr.ev-recv').first().innerText();
  assert.match(row, /plant\/line1\/temp/);
  assert.match(row, /sensor-<b>7<\/b>/);  // shown as text
  assert.ok(row.includes(payload));
  assert.equal(await page.evaluate(() => window.hacked), undefined);
  assert.equal(await page.locator('#feed-rows img').count(), 0);

  // Newest first; pause holds new rows back until resumed; the filter narrows the rows.
  await page.click('#feed-pause');
  mqtt(['-i', 'pump-2', '-t', 'plant/pump/state', '-m', 'on']);
  await page.waitForSelector('#feed-count:text("waiting")', { timeout: 15000 });
  assert.equal(await page.locator('#feed-rows tr', { hasText: 'plant/pump/state' }).count(), 0);
  await page.click('#feed-pause');
  await page.waitForSelector('#feed-rows tr:has-text("plant/pump/state")');
  assert.match(await page.locator('#feed-rows tr').first().innerText(), /pump-2|plant\/pump\/state/);
  await page.fill('#feed-filter', 'pump');
  assert.equal(await page.locator('#feed-rows tr:visible', { hasText: 'sensor' }).count(), 0);
  await page.fill('#feed-filter', '');
  await shot(page, 'main-live-feed-wide');
  await page.emulateMedia({ colorScheme: 'dark' });
  await shot(page, 'main-live-feed-dark-wide');
  await page.emulateMedia({ colorScheme: 'light' });

  // Token panel: generate, shown as text, switched off and on.
  await page.click('#token-button');
  await page.waitForSelector('#token-body .empty');
  await shot(page, 'token-empty-wide');
  await page.click('#token-generate');
  await page.waitForSelector('#token-text');
  assert.match(await page.textContent('#token-text'), /^[0-9a-f-]{36}$/);
  assert.equal(await page.textContent('#token-state'), 'Active');
  await shot(page, 'token-wide');
  await page.click('#token-toggle');
  await page.waitForSelector('#token-state:text("Disabled")');
  await page.click('#token-dialog [data-close]');

  // Password dialog: a wrong current password is said so.
  await page.click('#password-button');
  await page.fill('#oldpassword', 'nope');
  await page.fill('#newpassword', 'x');
  await page.fill('#newpassword2', 'x');
  await page.click('#password-form button[type=submit]');
  await page.waitForSelector('#password-message:text("Current password is not correct")');
  await shot(page, 'password-wide');
  await page.click('#password-dialog [data-close]');

  // Phone width: the navigation is a drawer.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(400);  // the drawer's slide-out
  await shot(page, 'main-live-feed-phone');
  assert.equal(await page.isVisible('#sidebar .nav-link'), false);
  await page.click('#nav-toggle');
  await page.waitForTimeout(300);
  assert.equal(await page.isVisible('#sidebar .nav-link'), true);
  await shot(page, 'nav-drawer-phone');
  await page.click('#drawer-actions button:has-text("API token")');
  await page.waitForSelector('#token-text');
  await page.waitForTimeout(400);  // the drawer's slide-out
  await shot(page, 'token-phone');
  await page.click('#token-dialog [data-close]');
  await page.setViewportSize({ width: 1280, height: 800 });

  // The session ends while the page is open: the next click goes to /login, not a panel.
  const other = await browser.newContext();
  await other.addCookies([{ ...cookie }]);
  const p2 = await other.newPage();
  await p2.goto(BASE + '/logout');
  await other.close();
  await page.click('#token-button');
  await page.waitForURL((u) => u.pathname === '/login', { timeout: 15000 });
  assert.equal(await page.isVisible('#username'), true);
  assert.equal(await page.locator('dialog[open]').count(), 0);

  // Logout.
  await login(page);
  await page.click('#logout-button');
  await page.waitForURL((u) => u.pathname === '/login');
  assert.equal((await context.cookies()).find((c) => c.name === 'lumora'), undefined);
  assert.deepEqual(errors, []);

  await shotBoth(browser, 'login', async (p) => { await p.goto(BASE + '/login'); });
  await shotBoth(browser, 'login-refused', async (p) => { await login(p, 'admin', 'bad'); });
  await shotBoth(browser, 'unauthorized', async (p) => { await p.goto(BASE + '/unauthorized'); });
  await shotBoth(browser, 'main', async (p) => { await login(p); await showLive(p); });
  await context.close();
}

async function scenarioDisabled(browser) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(BASE + '/');
  assert.equal(new URL(page.url()).pathname, '/');
  await page.waitForSelector('#user-name:text("admin")');
  assert.equal(await page.locator('#logout-button').count(), 0);
  assert.equal(await page.locator('#password-button').count(), 0);
  assert.equal(await page.locator('#token-button').count(), 0);
  await showLive(page);
  await shot(page, 'main-disabled-wide');
}

async function scenarioKeycloak(browser) {
  // The console on localhost, the identity server on 127.0.0.1: two sites.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(BASE + '/');
  await page.waitForURL((u) => u.href.startsWith(process.env.KEYCLOAK_URL));
  await page.waitForSelector('#kc-username');
  await shot(page, 'keycloak-form-wide');
  await page.fill('#kc-username', 'alice');
  await page.fill('#kc-password', 'pw');
  await Promise.all([page.waitForURL((u) => u.href === BASE + '/'), page.click('#kc-login')]);
  await page.waitForSelector('#user-name:text("Alice Adams")');
  const cookies = await context.cookies();
  assert.ok(cookies.find((c) => c.name === 'lumora'));
  assert.equal(cookies.find((c) => c.name === 'lumora_state'), undefined);
  assert.equal(await page.locator('#password-button').count(), 0);
  assert.equal(await page.isVisible('#token-button'), true);
  await showLive(page);
  await shot(page, 'main-keycloak-wide');
  await page.click('#logout-button');
  await page.waitForSelector('text=You are logged out');
  assert.equal((await context.cookies()).find((c) => c.name === 'lumora'), undefined);
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
                                          args: ['--no-sandbox'] });
  try {
    const scenario = { default: scenarioDefault, disabled: scenarioDisabled, keycloak: scenarioKeycloak }[process.argv[2]];
    assert.ok(scenario, 'unknown scenario ' + process.argv[2]);
    await scenario(browser);
    console.log('scenario ' + process.argv[2] + ' passed');
  } catch (e) {
    console.error(e && e.stack ? e.stack : e);
    process.exitCode = 1;
  } finally {
    await browser.close();
  }
})();
