// Drives Debian's Chromium (DevTools protocol) and Firefox ESR (WebDriver
// BiDi) through puppeteer-core against the example page served over HTTPS
// from a public address, and sets the site's Local Network Access permission
// ("loopback-network") to granted, denied or prompt for each run.
//
//   node driver.mjs CONFIG.json
//
// CONFIG: { origin, host, port, webDir, pageCert, pageKey, pin, out,
//           chromium: { path, home } | null, firefox: { path, home, profile } | null }
// Every signature a run makes is written to OUT/<browser>-<case>-<transport>-*
// for openssl and xmlsec1; each check prints "ok ..." or "FAIL ..."; the exit
// status is the number of failed checks (capped at 100), 0 when all passed.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const PERMISSION = 'loopback-network';
// Bounds, never sleeps: each wait ends as soon as the page gets there.
const RUN_LIMIT_MS = 180000;
const STATE_LIMIT_MS = 90000;
// The page's own time-out for each request in the runs that sit at the
// browser's question: long enough for a signing on a busy machine, short
// enough to watch it pass while the question is open.
const SHORT_TIMEOUT_SECONDS = 10;

let failures = 0;
const lines = [];
function check(condition, what, detail) {
  const line = (condition ? 'ok   ' : 'FAIL ') + what + (condition || detail === undefined ? '' : ': ' + detail);
  console.log(line);
  lines.push(line);
  if (!condition) failures += 1;
  return condition;
}

// ---- the page's site: HTTPS on the public test address -------------------------------

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };
function serveSite() {
  const server = https.createServer({
    cert: fs.readFileSync(config.pageCert), key: fs.readFileSync(config.pageKey),
  }, (request, response) => {
    const name = decodeURIComponent(new URL(request.url, config.origin).pathname).replace(/^\/+/, '');
    const file = path.join(config.webDir, name);
    if (!/^[A-Za-z0-9._-]+$/.test(name) || !fs.existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': TYPES[path.extname(name)] || 'application/octet-stream',
      'Cache-Control': 'no-store' });
    response.end(fs.readFileSync(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(config.port, config.host, () => resolve(server));
  });
}

// ---- browsers -------------------------------------------------------------------------

function browserEnv(home) {
  const env = { ...process.env, HOME: home };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME',
    'XDG_CACHE_HOME', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) delete env[name];
  return env;
}

async function launch(kind) {
  if (kind === 'chromium') {
    const c = config.chromium;
    return puppeteer.launch({
      browser: 'chrome',
      executablePath: c.path,
      headless: true,
      userDataDir: path.join(c.home, 'chromium-profile'),
      env: browserEnv(c.home),
      protocolTimeout: 120000,
      args: [
        `--ip-address-space-overrides=${config.host}:${config.port}=public`,
        '--no-first-run', '--no-default-browser-check', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-gpu', '--password-store=basic',
        ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      ],
    });
  }
  const f = config.firefox;
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: f.path,
    headless: true,
    userDataDir: f.profile,
    env: browserEnv(f.home),
    protocolTimeout: 120000,
    extraPrefsFirefox: { 'browser.shell.checkDefaultBrowser': false },
  });
}

async function setAccess(browser, state) {
  await browser.defaultBrowserContext().setPermission(config.origin, { permission: { name: PERMISSION }, state });
}

// The page's view of one run: its state word, its words, its results.
async function pageView(page) {
  return page.evaluate(() => {
    const text = (id) => (document.getElementById(id) || { textContent: '' }).textContent;
    return {
      runState: text('run-state'),
      connectionState: text('connection-state'),
      connectionStatus: text('connection-status'),
      help: text('connection-help'),
      access: text('access-state'),
      results: window.corvaneExample && window.corvaneExample.lastResults,
      states: window.__seenStates || [],
      sockets: window.__socketsMade || 0,
    };
  });
}

function runUrl(transport, timeoutSeconds) {
  const parts = ['autorun=1', 'transport=' + transport, 'pin=' + encodeURIComponent(config.pin)];
  if (timeoutSeconds) parts.push('timeoutSeconds=' + timeoutSeconds);
  return config.origin + '/example.html#' + parts.join('&');
}

// A fresh tab that records every state the page shows and every WebSocket
// it makes, from before the page's own scripts run.
async function freshPage(browser) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(() => {
    window.__seenStates = [];
    window.__socketsMade = 0;
    const Original = window.WebSocket;
    if (Original) {
      window.WebSocket = function (...args) {
        window.__socketsMade += 1;
        return new Original(...args);
      };
      window.WebSocket.prototype = Original.prototype;
    }
    document.addEventListener('DOMContentLoaded', () => {
      const node = document.getElementById('connection-state');
      if (!node) return;
      new MutationObserver(() => window.__seenStates.push(node.textContent))
        .observe(node, { childList: true, characterData: true, subtree: true });
    });
  });
  return page;
}

async function waitFor(page, fn, arg, timeout) {
  await page.waitForFunction(fn, { timeout, polling: 200 }, arg);
}

const waitRunEnd = (page) => waitFor(page, () => {
  const s = document.getElementById('run-state');
  return s && (s.textContent === 'done' || s.textContent === 'failed');
}, undefined, RUN_LIMIT_MS);

function saveSignatures(view, name) {
  const steps = (view.results && view.results.steps) || {};
  const files = { cadesBes: 'cades.der', xadesEnveloping: 'enveloping.xml', xadesEnveloped: 'enveloped.xml' };
  let saved = 0;
  for (const [step, file] of Object.entries(files)) {
    const signature = steps[step] && steps[step].signature;
    if (signature) {
      fs.writeFileSync(path.join(config.out, `${name}-${file}`), Buffer.from(signature, 'base64'));
      saved += 1;
    }
  }
  if (view.results && view.results.inputs) {
    fs.writeFileSync(path.join(config.out, `${name}-text.bin`), Buffer.from(view.results.inputs.cadesTextBase64, 'base64'));
  }
  return saved;
}

function describe(view) {
  const r = view.results || {};
  return JSON.stringify({ state: view.connectionState, status: view.connectionStatus, access: view.access,
    seen: view.states, error: r.error, initialize: r.steps && r.steps.initialize });
}

// The names the browsers give the permission in their settings.
const DENIED_WORDS = ['blocks this site', 'Apps on device', 'Access this device'];
const ASKING_WORDS = ['asking whether this site may access other apps and services on this device', 'Allow'];

// ---- the cases ------------------------------------------------------------------------

// Allowed: the whole run signs over the transport.
async function granted(browser, kind, transport) {
  const name = `${kind}-granted-${transport}`;
  await setAccess(browser, 'granted');
  const page = await freshPage(browser);
  await page.goto(runUrl(transport), { waitUntil: 'domcontentloaded' });
  await waitRunEnd(page).catch(() => {});
  const view = await pageView(page);
  check(view.runState === 'done' && view.results && view.results.ok === true, `${name}: the run signs`, describe(view));
  check(view.access === 'granted', `${name}: the page reads the state "granted"`, view.access);
  check(view.connectionState === 'connected', `${name}: the page says connected`, describe(view));
  check(saveSignatures(view, name) === 3, `${name}: three signatures to verify`);
  await page.close();
}

// Blocked: the page names the setting to change; the WebSocket connector
// stops reconnecting until the site is allowed again, then goes on by itself.
async function denied(browser, kind, transport) {
  const name = `${kind}-denied-${transport}`;
  await setAccess(browser, 'denied');
  const page = await freshPage(browser);
  await page.goto(runUrl(transport), { waitUntil: 'domcontentloaded' });
  await waitRunEnd(page).catch(() => {});
  let view = await pageView(page);
  if (kind === 'firefox' && transport === 'websocket' && view.runState === 'done') {
    // Firefox lets the WebSocket to the device through without checking it.
    check(view.results.ok === true, `${name}: Firefox's unchecked WebSocket signs`, describe(view));
    check(saveSignatures(view, name) === 3, `${name}: three signatures to verify`);
    await page.close();
    return;
  }
  const init = (view.results && view.results.steps && view.results.steps.initialize) || {};
  check(view.runState === 'failed' && init.responseCode === '1001', `${name}: initialize answers 1001`, describe(view));
  check(init.reason === 'local-network-access-denied', `${name}: with the reason "local-network-access-denied"`, describe(view));
  check(view.connectionState === 'blocked', `${name}: the page's state is "blocked"`, describe(view));
  check(String(init.meaning).includes('browser blocks this site') && !view.connectionStatus.includes('not running'),
    `${name}: the page does not blame the agent`, describe(view));
  check(DENIED_WORDS.every((w) => view.help.includes(w)), `${name}: the page names the browser's setting`, view.help);
  check(view.access === 'denied', `${name}: the page reads the state "denied"`, view.access);
  if (transport === 'websocket') {
    const made = view.sockets;
    check(made === 1, `${name}: one connection attempt`, String(made));
    // The connector's reconnecting would try again after 1 s and 3 s: watch
    // past both that it does not while the site stays blocked.
    const quiet = await page.waitForFunction((n) => window.__socketsMade > n, { timeout: 4500, polling: 100 }, made)
      .then(() => false, () => true);
    view = await pageView(page);
    check(quiet && view.sockets === made, `${name}: no reconnecting while blocked`, String(view.sockets));
    const refused = await page.evaluate(() => quessel.connector.isRefusedByBrowser());
    check(refused === true, `${name}: the connector waits for the permission to change`);
    await setAccess(browser, 'granted');
    const resumed = await page.waitForFunction((n) => window.__socketsMade > n && quessel.connector.isOpen(),
      { timeout: STATE_LIMIT_MS, polling: 100 }, made).then(() => true, () => false);
    check(resumed, `${name}: allowed again, the connector connects by itself`);
  }
  await page.close();
}

// Asking: the page says so and waits, with no time-out while the question is
// open; allowed, it carries on and signs without Connect pressed again.
async function promptThenGrant(browser, kind, transport) {
  const name = `${kind}-prompt-${transport}`;
  await setAccess(browser, 'prompt');
  const page = await freshPage(browser);
  // A script the browser holds delays the page's load event: wait for the document only.
  await page.goto(runUrl(transport, SHORT_TIMEOUT_SECONDS), { waitUntil: 'domcontentloaded' });
  // Asking, or (Firefox's unchecked WebSocket) through to the end at once.
  await waitFor(page, () => {
    const s = document.getElementById('connection-state');
    const run = document.getElementById('run-state');
    return (s && s.textContent === 'asking') || (run && (run.textContent === 'done' || run.textContent === 'failed'));
  }, undefined, STATE_LIMIT_MS).catch(() => {});
  let view = await pageView(page);
  const asking = view.connectionState === 'asking';
  if (kind === 'firefox' && transport === 'websocket') {
    // Firefox lets the WebSocket to the device through without asking (a
    // slow connection may show "asking" for a moment on the way).
    await waitRunEnd(page).catch(() => {});
    view = await pageView(page);
    check(view.runState === 'done' && view.results && view.results.ok === true, `${name}: Firefox's unchecked WebSocket signs`, describe(view));
    check(saveSignatures(view, name) === 3, `${name}: three signatures to verify`);
    await page.close();
    return;
  }
  check(asking, `${name}: the page's state is "asking"`, describe(view));
  check(ASKING_WORDS.every((w) => view.help.includes(w)), `${name}: the page says the browser is asking`, view.help);
  check(view.access === 'prompt', `${name}: the page reads the state "prompt"`, view.access);
  // Past the page's own time-out: still asking, no 61.
  const moved = await page.waitForFunction(() => (document.getElementById('connection-state') || {}).textContent !== 'asking',
    { timeout: (SHORT_TIMEOUT_SECONDS + 2) * 1000, polling: 200 }).then(() => true, () => false);
  view = await pageView(page);
  check(!moved && view.runState === 'running', `${name}: still asking after the time-out, no 61`, describe(view));
  await setAccess(browser, 'granted');
  await waitRunEnd(page).catch(() => {});
  view = await pageView(page);
  check(view.runState === 'done' && view.results && view.results.ok === true,
    `${name}: allowed, the page signs without Connect pressed again`, describe(view));
  check(view.connectionState === 'connected', `${name}: the page says connected`, describe(view));
  check(!view.states.includes('timeout') && !view.states.includes('unreachable'), `${name}: no failure shown on the way`,
    view.states.join(','));
  check(saveSignatures(view, name) === 3, `${name}: three signatures to verify`);
  await page.close();
}

async function runBrowser(kind) {
  let browser;
  try {
    browser = await launch(kind);
  } catch (e) {
    check(false, `${kind}: starts`, String(e && e.stack || e));
    return;
  }
  try {
    const version = await browser.version();
    console.log(`# ${kind}: ${version}`);
    for (const transport of ['jsonp', 'websocket']) {
      for (const run of [granted, denied, promptThenGrant]) {
        try {
          await run(browser, kind, transport);
        } catch (e) {
          check(false, `${kind} ${run.name} ${transport}: runs to its end`, String(e && e.stack || e));
        }
      }
    }
  } finally {
    await browser.close().catch(() => {});
  }
}

const server = await serveSite();
try {
  for (const kind of ['chromium', 'firefox']) {
    if (config[kind]) await runBrowser(kind);
  }
} finally {
  server.close();
}
fs.writeFileSync(path.join(config.out, 'checks.txt'), lines.join('\n') + '\n');
console.log(`# driver: ${lines.length - failures} passed, ${failures} failed`);
process.exit(Math.min(failures, 100));
