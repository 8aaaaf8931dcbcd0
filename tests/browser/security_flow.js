// Browser scenarios of the console's Security and Rules tabs, run by test_security_browser.py
// against a started Broker: node security_flow.js <scenario>. Environment: CONSOLE_URL,
// MQTT_PORT, ARTIFACTS (folder for screenshots). Real MQTT clients (mosquitto_pub/sub) show
// what the broker lets in and through. A failing check ends the process with status 1.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BASE = process.env.CONSOLE_URL;
const ART = process.env.ARTIFACTS;
const PORT = process.env.MQTT_PORT;
const SIZES = [['wide', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]];

async function login(page) {
  await page.goto(BASE + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', 'admin');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

// Screenshots of a tab at both sizes, each in a fresh page of the logged-in context.
async function shots(context, hash, name, ready, prepare) {
  for (const [tag, viewport] of SIZES) {
    const page = await context.newPage();
    await page.setViewportSize(viewport);
    await page.goto(BASE + '/#' + hash);
    await page.waitForSelector(ready);
    if (prepare) await prepare(page);
    await page.screenshot({ path: path.join(ART, `${name}-${tag}.png`), fullPage: true });
    await page.close();
  }
}

// Whether the broker accepts a connect and publish with these credentials.
function canPublish(clientId, user, password) {
  try {
    execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', PORT, '-i', clientId, '-u', user, '-P', password,
      '-t', 'probe', '-m', 'x'], { timeout: 15000, stdio: 'pipe' });
    return true;
  } catch (e) {
    return false;
  }
}

// Whether the broker grants a subscription to `filter` (mosquitto_sub exits once it has the SUBACK).
function canSubscribe(clientId, user, password, filter) {
  try {
    const out = execFileSync('mosquitto_sub', ['-h', '127.0.0.1', '-p', PORT, '-i', clientId, '-u', user, '-P', password,
      '-t', filter, '-E', '-d'], { timeout: 15000, stdio: 'pipe' }).toString();
    const granted = /Subscribed \(mid: \d+\): (\d+)/.exec(out);
    return granted !== null && Number(granted[1]) < 128;
  } catch (e) {
    return false;
  }
}

// A subscriber that resolves with the first message on `topic`, once it has its SUBACK.
function subscriber(topic) {
  // Line-buffered, so that the SUBACK line arrives when it is printed, not at the exit.
  const p = spawn('stdbuf', ['-oL', 'mosquitto_sub', '-h', '127.0.0.1', '-p', PORT, '-t', topic, '-C', '1', '-W', '20', '-d']);
  let out = '';
  const subscribed = new Promise((resolve) => p.stdout.on('data', (d) => {
    out += d.toString();
    if (/SUBACK/.test(out)) resolve();
  }));
  const done = new Promise((resolve) => p.on('close', () => resolve(out)));
  return { subscribed, done };
}

function mqttPub(args) {
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', PORT, ...args], { timeout: 15000 });
}

// A logged-in page at 1280x800 that records the page's script errors.
async function loggedIn(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await login(page);
  return { context, page, errors };
}

async function confirmDialog(page) {
  await page.click('#confirm-ok');
}

async function scenarioSecurity(browser) {
  const { context, page, errors } = await loggedIn(browser);
  await page.goto(BASE + '/#security');
  await page.waitForSelector('#cred-state .state.empty');
  assert.equal(await page.locator('#acl-banner').count(), 0);
  assert.equal(await page.locator('#auth-banner').count(), 0);
  assert.equal(canPublish('b1', 'bdev', 'bpw'), false);

  // Add a credential: the client ids are cleaned, the client gets in from them only.
  await page.fill('#cred-user', 'bdev');
  await page.fill('#cred-password', 'bpw');
  await page.fill('#cred-clients', 'b1, b2,,');
  await page.click('#cred-add');
  await page.waitForSelector('#cred-msg:text("Added bdev.")');
  await page.waitForSelector('#cred-rows tr[data-user="bdev"] td:text("b1, b2")');
  assert.equal(await page.inputValue('#cred-password'), '');
  assert.equal(canPublish('b1', 'bdev', 'bpw'), true);
  assert.equal(canPublish('b3', 'bdev', 'bpw'), false);
  // The new credential's rule allows everything.
  await page.waitForSelector('#acl-rows tr[data-name="bdev"]');
  assert.match(await page.locator('#acl-rows tr[data-name="bdev"]').innerText(), /Allow[\s\S]*#[\s\S]*Allow[\s\S]*#/);
  assert.equal(canSubscribe('b2', 'bdev', 'bpw', 'hidden/x'), true);

  // A user name given twice is refused with the reason.
  await page.fill('#cred-user', 'bdev');
  await page.fill('#cred-password', 'x');
  await page.click('#cred-add');
  await page.waitForSelector('#cred-msg:text("User name: bdev already has a credential.")');
  // Client ids with a blank inside are refused on the page, naming the id, and nothing is sent.
  await page.fill('#cred-user', 'bdev2');
  await page.fill('#cred-password', 'x');
  await page.fill('#cred-clients', 'good, bad id');
  await page.click('#cred-add');
  await page.waitForSelector('#cred-msg:text(\'Client ids: "bad id" has a blank inside\')');
  assert.equal(await page.locator('#cred-rows tr[data-user="bdev2"]').count(), 0);
  await page.fill('#cred-clients', '');

  // An access rule edited as deny lists: the subscribe to a denied filter is refused.
  await page.click('#cred-rows tr[data-user="bdev"] button:text("Access rule")');
  assert.equal(await page.inputValue('#acl-name'), 'bdev');
  await page.selectOption('#acl-sub-access', 'deny');
  await page.fill('#acl-sub-topics', 'hidden/#, private/+');
  await page.click('#acl-save');
  await page.waitForSelector('#acl-msg:text("Saved the rule of bdev.")');
  await page.waitForSelector('#acl-rows tr[data-name="bdev"] .acl-topics:text("hidden/#,private/+")');
  assert.equal(canSubscribe('b2', 'bdev', 'bpw', 'hidden/x'), false);
  assert.equal(canSubscribe('b2', 'bdev', 'bpw', 'private/a'), false);
  assert.equal(canSubscribe('b2', 'bdev', 'bpw', 'open/x'), true);

  // A bad topic filter is refused and changes nothing.
  await page.fill('#acl-sub-topics', 'a/#/b');
  await page.click('#acl-save');
  await page.waitForSelector('#acl-msg:text("Topic filters: each filter is a topic")');
  assert.equal(canSubscribe('b2', 'bdev', 'bpw', 'hidden/x'), false);

  // A rule of the client id b2 (it has connected) wins over the user name's.
  await page.click('#acl-by-client');
  await page.waitForSelector('#acl-state .state.empty');
  await page.fill('#acl-name', 'b2');
  await page.fill('#acl-sub-topics', '');
  await page.selectOption('#acl-sub-access', 'allow');
  await page.click('#acl-save');
  await page.waitForSelector('#acl-rows tr[data-name="b2"]');
  assert.equal(canSubscribe('b2', 'bdev', 'bpw', 'hidden/x'), true);
  assert.equal(canSubscribe('b1', 'bdev', 'bpw', 'hidden/x'), false);
  await page.click('#acl-rows tr[data-name="b2"] button:text("Delete")');
  await confirmDialog(page);
  await page.waitForSelector('#acl-msg:text("Deleted the rule of b2.")');
  assert.equal(canSubscribe('b2', 'bdev', 'bpw', 'hidden/x'), false);
  await page.click('#acl-by-user');
  await page.waitForSelector('#acl-rows tr[data-name="bdev"]');

  // Change the client ids: b1 is out, b9 is in, the password stays.
  await page.click('#cred-rows tr[data-user="bdev"] button:text("Change client ids")');
  await page.fill('#cred-edit-clients', 'b9');
  await page.click('#cred-edit-save');
  await page.waitForSelector('#cred-rows tr[data-user="bdev"] td:text("b9")');
  assert.equal(canPublish('b9', 'bdev', 'bpw'), true);
  assert.equal(canPublish('b1', 'bdev', 'bpw'), false);

  await shots(context, 'security', 'security', '#acl-rows tr[data-name="bdev"]');

  // Delete the credential: the client is locked out.
  await page.click('#cred-rows tr[data-user="bdev"] button:text("Delete")');
  await confirmDialog(page);
  await page.waitForSelector('#cred-msg:text("Deleted bdev.")');
  await page.waitForSelector('#cred-state .state.empty');
  assert.equal(canPublish('b9', 'bdev', 'bpw'), false);
  assert.deepEqual(errors, []);
  await context.close();
}

async function scenarioRules(browser) {
  const { context, page, errors } = await loggedIn(browser);

  // Topic access rules are off in this broker: the Security tab says so.
  await page.goto(BASE + '/#security');
  await page.waitForSelector('#acl-banner');

  await page.goto(BASE + '/#rules');
  await page.waitForSelector('#rules-state .state.empty');

  // A fixed reply to "on" on sensor/t: a real subscriber of reply/t receives it.
  await page.selectOption('#rule-kind', '3');
  assert.equal(await page.isVisible('#rule-publisher'), false);
  assert.equal(await page.isVisible('#rule-reply'), true);
  await page.click('#rule-create');
  await page.waitForSelector('#rule-msg:text("Give the topic to watch.")');
  await page.fill('#rule-topic', 'sensor/t');
  await page.fill('#rule-value', 'on');
  await page.fill('#rule-target', 'reply/t');
  await page.fill('#rule-reply', 'ack "quoted" <b>');
  await page.click('#rule-create');
  await page.waitForSelector('#rule-msg:text-matches("Created rule \\\\d+")');
  await page.waitForSelector('#rule-rows tr td:text("any client publishes on sensor/t and the payload equals on")');
  const sub = subscriber('reply/t');
  await sub.subscribed;
  mqttPub(['-t', 'sensor/t', '-m', 'on']);
  const got = await sub.done;
  assert.match(got, /ack "quoted" <b>/);
  assert.equal(await page.locator('#rule-rows b').count(), 0);

  // A numeric kind refuses a value that is no number before sending.
  await page.selectOption('#rule-kind', '5');
  await page.fill('#rule-value', 'high');
  await page.click('#rule-create');
  await page.waitForSelector('#rule-msg:text("This kind compares numbers: give a number.")');

  // A timer rule with hour, minute, dates and weekdays.
  await page.selectOption('#rule-kind', '50');
  assert.equal(await page.isVisible('#rule-topic'), false);
  await page.fill('#rule-timer-client', 'dev-7');
  await page.fill('#rule-timer-topic', 'cmd/lamp');
  await page.fill('#rule-timer-msg', 'off');
  await page.selectOption('#rule-hour', '22');
  await page.selectOption('#rule-minute', '30');
  await page.fill('#rule-start', '2030-01-01');
  await page.fill('#rule-end', '2030-12-31');
  await page.check('#rule-day-0');
  await page.check('#rule-day-4');
  await page.click('#rule-create');
  await page.waitForSelector('#rule-rows tr td:text("At 22:30, Mon, Fri from 2030-01-01 to 2030-12-31")');
  await shots(context, 'rules', 'rules', '#rule-rows tr');
  await shots(context, 'rules', 'rules-timer-form', '#rule-rows tr', (p) => p.selectOption('#rule-kind', '50'));

  // Delete the reply rule: the same publish gets no reply any more (a later rule's reply
  // arrives alone).
  await page.click('#rule-rows tr:has-text("sensor/t") button:text("Delete")');
  await confirmDialog(page);
  await page.waitForSelector('#rule-msg:text-matches("Deleted rule")');
  await page.selectOption('#rule-kind', '1');
  await page.fill('#rule-publisher', 'probe-client');
  await page.fill('#rule-topic', 'sensor/u');
  await page.fill('#rule-target', 'reply/t');
  await page.fill('#rule-reply', 'second');
  await page.click('#rule-create');
  await page.waitForSelector('#rule-rows tr td:text("probe-client publishes on sensor/u")');
  const sub2 = subscriber('reply/t');
  await sub2.subscribed;
  mqttPub(['-t', 'sensor/t', '-m', 'on']);
  mqttPub(['-i', 'probe-client', '-t', 'sensor/u', '-m', 'x']);
  const got2 = await sub2.done;
  assert.match(got2, /second/);
  assert.doesNotMatch(got2, /ack/);

  // A page of another site that posts to a console route on load is refused: no rule is
  // stored and the broker keeps serving.
  const rowsBefore = await page.locator('#rule-rows tr').count();
  const evil = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<form id="f" method="POST" action="${BASE}/zizoz/api/v1/ruleengine/">
      <input name="condition" value='{"publishedtopic":"x","publishedmsg":"1"}'>
      <input name="action" value='{"forwardingtopic":"y","forwardingmsg":"z"}'>
      <input name="rule_type" value="3"></form><script>document.getElementById('f').submit()</script>`);
  });
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  const other = await context.newPage();
  const answer = other.waitForNavigation();
  await other.goto(`http://127.0.0.1:${evil.address().port}/`);
  await answer;
  assert.notEqual(new URL(other.url()).port, String(evil.address().port));
  const text = await other.textContent('body');
  assert.doesNotMatch(text, /Success/);
  await other.close();
  evil.close();
  await page.reload();
  await page.waitForSelector('#rule-rows tr');
  assert.equal(await page.locator('#rule-rows tr').count(), rowsBefore);
  assert.deepEqual(errors, []);
  await context.close();
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const scenario = process.argv[2];
    if (scenario === 'security') await scenarioSecurity(browser);
    else if (scenario === 'rules') await scenarioRules(browser);
    else throw new Error('unknown scenario ' + scenario);
    console.log('ok');
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
