// Shared pieces of the browser journeys: Debian's chromium driven by playwright-core, the real
// `tovo-ai ui` command on a free port with a temporary HOME and the scripted fake agent, a
// guard against requests to other hosts, console-error collection and screenshots.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../../..');
export const BUILD_DIR = path.resolve(process.env.TOVO_BUILD_DIR || path.join(SOURCE_DIR, 'build'));
export const TOVO_EXE = process.env.TOVO_E2E_EXE || path.join(BUILD_DIR, 'bin', 'tovo-ai');
export const FAKES_DIR = process.env.TOVO_FAKES_DIR || path.join(BUILD_DIR, 'fakes');
export const CHROMIUM = process.env.TOVO_E2E_CHROMIUM || '/usr/bin/chromium';
export const SCREENSHOT_DIR = path.join(BUILD_DIR, 'e2e-screenshots');
export const WAIT_MS = 45000;

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// ---- the temporary world a journey runs in ----

const HOUR = 3600;

// A codex app-server `account/rateLimits/read` answer with the given percentages used.
export function rateLimits(primaryUsed, weeklyUsed) {
  const nowSeconds = Math.floor(Date.now() / 1000);
  return {
    rateLimits: {
      limitId: 'codex',
      planType: 'plus',
      primary: { usedPercent: primaryUsed, windowDurationMins: 300, resetsAt: nowSeconds + 2 * HOUR },
      secondary: { usedPercent: weeklyUsed, windowDurationMins: 10080, resetsAt: nowSeconds + 72 * HOUR },
    },
    ordinaryUsageAllowed: true,
  };
}

function codexEvents(threadId, text) {
  return [
    { type: 'thread.started', thread_id: threadId },
    { type: 'turn.started' },
    { type: 'item.completed', item: { id: 'item_0', type: 'agent_message', text } },
    { type: 'turn.completed', usage: { input_tokens: 1200, cached_input_tokens: 400, output_tokens: 150, reasoning_output_tokens: 0 } },
  ];
}

function scoutStage(name, goal) {
  return { name, goal, action: 'read', complexity: 30, reasoning: 30, risk: 10, ambiguity: 10, scope: 20, mechanical: 40, verificationDifficulty: 20 };
}

function stageOutput(summary, deliverable = '') {
  return {
    status: 'completed',
    summary,
    changedFiles: [],
    tests: [],
    failureKind: 'none',
    failureReason: '',
    adversarialChecks: [],
    counterexamplesFound: [],
    repairsApplied: [],
    regressionTestsAdded: [],
    residualRisks: [],
    nextComplexity: 20,
    deliverable,
    artifacts: [],
  };
}

// A fake-agent scenario: the scout turn proposes read-only stages, then one turn per stage.
// `stages` items: {name, summary, delayMs, deliverable}; the executor prints a deliverable
// indented, one log line per line of it.
export function jobScenario({ summary = 'Inspect the shop project', stages }) {
  const scout = {
    summary,
    complexity: 30,
    risk: 10,
    ambiguity: 10,
    scope: 20,
    requiresDeepReasoning: false,
    stages: stages.map((stage) => scoutStage(stage.name, `Complete: ${stage.name}`)),
    successCriteria: ['Every stage reports what it found'],
  };
  const turns = [{ stdout: codexEvents('thread-e2e', 'scouted'), lastMessage: JSON.stringify(scout), delayMs: 300 }];
  for (const stage of stages) {
    turns.push({
      stdout: codexEvents('{{resumeId}}', stage.summary),
      lastMessage: JSON.stringify(stageOutput(stage.summary, stage.deliverable)),
      delayMs: stage.delayMs ?? 400,
    });
  }
  return { version: 'codex-cli 0.0.0', login: { exitCode: 0, stdout: 'Logged in using ChatGPT\n', stderr: '' }, turns };
}

// Builds HOME with a project folder, settings, a codex stand-in and its usage answers.
// `capacityDropAfterTurns`: usage falls into the handoff reserve once that many agent turns
// have started, until restoreCapacity() is called.
// `settings`: the user's settings file (diagnostics decided as off unless given).
export function makeWorld({ scenario, projectName = 'demo-shop', extraFolders = [], capacityDropAfterTurns = null, settings = { betaDiagnosticsEnabled: false, autoCatalogUpdates: false } }) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tovo-e2e-'));
  const home = path.join(root, 'home');
  const project = path.join(home, 'Projects', projectName);
  fs.mkdirSync(path.join(project, 'src'), { recursive: true });
  fs.writeFileSync(path.join(project, 'README.md'), '# Demo shop\n\nA small cookie shop site.\n');
  fs.writeFileSync(path.join(project, 'package.json'), '{"name": "demo-shop", "version": "1.0.0"}\n');
  fs.writeFileSync(path.join(project, 'src', 'index.js'), 'export const cookies = ["oat", "ginger"];\n');
  for (const name of extraFolders) fs.mkdirSync(path.join(home, 'Projects', name), { recursive: true });

  const data = path.join(home, '.fernwhisk');
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'settings.json'), `${JSON.stringify(settings, null, 2)}\n`);

  const e2e = path.join(root, 'e2e');
  fs.mkdirSync(e2e);
  const scenarioPath = path.join(e2e, 'scenario.json');
  fs.writeFileSync(scenarioPath, JSON.stringify(scenario));
  fs.writeFileSync(path.join(e2e, 'usage-normal.json'), JSON.stringify(rateLimits(30, 20)));
  fs.writeFileSync(path.join(e2e, 'usage-low.json'), JSON.stringify(rateLimits(97, 60)));
  if (capacityDropAfterTurns !== null) fs.writeFileSync(path.join(e2e, 'capacity-drop-after'), String(capacityDropAfterTurns));

  // One program for both jobs of `codex`: agent turns go to the fake agent, `app-server` usage
  // reads to the fake app-server. A run keeps one app-server for all its reads, so the answer the
  // capacity files select is chosen again at every read (this program's `usage-answer`).
  const codex = path.join(e2e, 'codex');
  fs.writeFileSync(codex, `#!/bin/sh
E2E='${e2e}'
if [ "$1" = "usage-answer" ]; then
  answer="$E2E/usage-normal.json"
  if [ -f "$E2E/capacity-drop-after" ] && [ ! -f "$E2E/capacity-restored" ]; then
    turns=$(cat "$FAKE_AGENT_SCENARIO.count" 2>/dev/null || echo 0)
    [ "\${turns:-0}" -ge "$(cat "$E2E/capacity-drop-after")" ] && answer="$E2E/usage-low.json"
  fi
  echo "$answer"
  exit 0
fi
if [ "$1" = "app-server" ]; then
  FAKE_APP_SERVER_ANSWER_FROM="'${codex}' usage-answer" exec '${path.join(FAKES_DIR, 'fake_app_server')}' "$@"
fi
exec '${path.join(FAKES_DIR, 'fake_agent')}' "$@"
`, { mode: 0o755 });

  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: home,
    TMPDIR: os.tmpdir(),
    FERNWHISK_CODEX_BIN: codex,
    FAKE_AGENT_SCENARIO: scenarioPath,
    FERNWHISK_DISABLE_CATALOG_NETWORK: '1',
    CODEX_HOME: path.join(home, '.codex'),
    TOVO_CODEX_USAGE_URL: 'http://127.0.0.1:9/backend-api/codex/usage',
    TOVO_BETA_EVIDENCE_URL: 'http://127.0.0.1:9/beta-evidence',
    TOVO_E2E_DIR: e2e,
  };
  return {
    root,
    home,
    project,
    env,
    restoreCapacity: () => fs.writeFileSync(path.join(e2e, 'capacity-restored'), ''),
    cleanup: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

// ---- the ui command ----

// Starts `tovo-ai ui --port 0 --no-open` and reads its URL from the first start line.
export async function startUi(world, { cwd = world.home, port = 0, extraArgs = [] } = {}) {
  const logPath = path.join(world.root, `ui-${Date.now()}.log`);
  const log = fs.openSync(logPath, 'a');
  let logClosed = false;
  const child = spawn(TOVO_EXE, ['ui', '--port', String(port), '--no-open', ...extraArgs], {
    cwd,
    env: world.env,
    stdio: ['ignore', 'pipe', log],
    detached: true,
  });
  let output = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`ui did not print its URL in time:\n${output}`)), WAIT_MS);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      fs.appendFileSync(logPath, chunk);
      const match = /^Tovo UI · (http:\/\/\S+)$/m.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`ui exited with ${code} before listening:\n${output}\n${fs.readFileSync(logPath, 'utf8')}`));
    });
  });
  child.stdout.on('data', (chunk) => fs.appendFileSync(logPath, chunk));
  return {
    // The printed address, with the user's secret: opening it lets the page use the API.
    url,
    port: Number(new URL(url).port),
    secret: new URL(url).searchParams.get('key'),
    logPath,
    // Ends the server and every executor it started (they share its process group). SIGKILL
    // ends them as a crash would, with no chance to save anything.
    async stop({ signal = 'SIGTERM' } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = once(child, 'exit');
        try {
          process.kill(-child.pid, signal);
        } catch {
          // Already gone.
        }
        const timer = setTimeout(() => {
          try {
            process.kill(-child.pid, 'SIGKILL');
          } catch {
            // Already gone.
          }
        }, 5000);
        await exited;
        clearTimeout(timer);
      }
      if (!logClosed) fs.closeSync(log);
      logClosed = true;
    },
  };
}

// A program's request to the API: it sends the secret the base address carries as a header.
export async function getJson(base, pathname) {
  const secret = new URL(base).searchParams.get('key');
  const response = await fetch(new URL(pathname, base), { headers: secret ? { 'X-Tovo-Key': secret } : {} });
  return { status: response.status, body: await response.json() };
}

// ---- a relay whose connections can be cut, to drop the live stream mid-run ----

// An HTTP relay in front of the server. The server answers only requests addressed to itself
// (its Host, and its origin when an Origin is sent), so the relay forwards each request as the
// page would have sent it to the server directly. cut() drops every open connection, the live
// stream included, and refuses new ones until restore().
export async function startRelay(targetPort) {
  const sockets = new Set();
  let refusing = false;
  const target = `127.0.0.1:${targetPort}`;
  let relayOrigin = '';
  const server = http.createServer((request, response) => {
    if (refusing) {
      request.socket.destroy();
      return;
    }
    const headers = { ...request.headers, host: target };
    if (headers.origin === relayOrigin) headers.origin = `http://${target}`;
    delete headers.referer;
    const upstream = http.request({ host: '127.0.0.1', port: targetPort, method: request.method, path: request.url, headers }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
      answer.on('error', () => response.destroy());
    });
    upstream.on('error', () => response.destroy());
    response.on('close', () => upstream.destroy());
    request.pipe(upstream);
  });
  server.on('connection', (socket) => {
    if (refusing) {
      socket.destroy();
      return;
    }
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  relayOrigin = `http://127.0.0.1:${server.address().port}`;
  return {
    url: relayOrigin,
    cut() {
      refusing = true;
      for (const socket of sockets) socket.destroy();
    },
    restore() {
      refusing = false;
    },
    close() {
      for (const socket of sockets) socket.destroy();
      server.close();
    },
  };
}

// ---- the browser ----

// Launches Debian's chromium with a fresh profile. Every page opened in the context records
// console errors and uncaught exceptions; every request to a host other than `allowedOrigin`
// is recorded as foreign.
export async function launchBrowser({ allowedOrigin, viewport = { width: 1360, height: 900 }, permissions = [] }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport,
    locale: 'en-GB',
    timezoneId: 'UTC',
  });
  if (permissions.length) await context.grantPermissions(permissions, { origin: allowedOrigin });
  const allowedHost = new URL(allowedOrigin).host;
  const consoleErrors = [];
  const foreignRequests = [];
  const watch = (page) => {
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(`${page.url()}: ${message.text()}`);
    });
    page.on('pageerror', (error) => consoleErrors.push(`${page.url()}: ${error.message}`));
  };
  context.on('page', watch);
  for (const page of context.pages()) watch(page);
  context.on('request', (request) => {
    const url = new URL(request.url());
    if (url.protocol === 'data:' || url.protocol === 'blob:' || url.protocol === 'about:') return;
    if (url.host !== allowedHost) foreignRequests.push(request.url());
  });
  return {
    context,
    consoleErrors,
    foreignRequests,
    async newPage() {
      const existing = context.pages().find((page) => page.url() === 'about:blank');
      return existing || context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

// ---- acting and waiting as a user ----

export function exactly(text) {
  return new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
}

// Waits until the element shows the text (a substring, or a RegExp over its whole text).
export async function waitForText(page, selector, text, timeout = WAIT_MS) {
  await page.locator(selector, { hasText: text }).first().waitFor({ state: 'visible', timeout });
}

export async function logLines(page) {
  const text = await page.locator('#terminal').textContent();
  return text.split('\n').filter((line) => line !== '');
}

// The lines a UI run has buffered, as the page prints them.
export function bufferedLogLines(run) {
  return run.lines
    .filter((event) => event.kind === 'line')
    .map((event) => `${event.stream === 'stderr' ? '! ' : ''}${event.line}`);
}

export async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await waitForText(page, '#statusPill', /^Ready · /);
  return page;
}

// Chooses the project through the in-page finder: search by name, then "Use".
export async function chooseProjectBySearch(page, name, projectPath) {
  await page.click('#findProject');
  await page.locator('#projectFinder').waitFor({ state: 'visible' });
  await page.fill('#projectSearch', name);
  await page.press('#projectSearch', 'Enter');
  await page.locator(`#finderResults .folder-row button[aria-label="Use ${projectPath}"]`).click();
  await page.locator('#projectFinder').waitFor({ state: 'hidden' });
  await waitForText(page, '#selectedContext', projectPath);
}

export async function analyseObjective(page, objective) {
  await page.fill('#task', objective);
  await page.click('#analyse');
  await waitForText(page, '#forecastState', /^(Ready for approval|Low capacity · proceed at your discretion)$/);
}

// Approves the forecast on screen and gives the UI run id the server answered with.
export async function approveForecast(page) {
  const answer = page.waitForResponse((response) => response.url().endsWith('/api/objective/approve'));
  await page.click('#approve');
  const response = await answer;
  if (response.status() !== 202) throw new Error(`approve answered ${response.status()}: ${await response.text()}`);
  return (await response.json()).id;
}

// Cuts the page off through the relay and waits, with the page left reconnecting, until the job
// ends; gives the UI run as the server then holds it. The relay stays cut.
export async function cutUntilRunEnds({ page, ui, relay, runId }) {
  relay.cut();
  await waitForText(page, '#runStateText', exactly('Running — reconnecting'));
  for (;;) {
    const { body: run } = await getJson(ui.url, `/api/run/${runId}`);
    if (run.status !== 'running' && run.status !== 'starting') return run;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// Runs one journey: a world, the ui command, a browser; screenshots the final state and fails
// on console errors or requests to other hosts. `body` gets {world, ui, browser, origin}.
export async function journey(name, options, body) {
  const world = makeWorld(options.world);
  const ui = await startUi(world, options.serverInProject ? { extraArgs: ['--cwd', world.project] } : {});
  const relay = options.relay ? await startRelay(ui.port) : null;
  // The address the page is opened at carries the secret, through the relay too.
  const origin = relay ? `${relay.url}/?key=${ui.secret}` : ui.url;
  const browser = await launchBrowser({ allowedOrigin: new URL(origin).origin, viewport: options.viewport, permissions: options.permissions || [] });
  let failed = true;
  try {
    await body({ world, ui, relay, browser, origin });
    failed = false;
  } finally {
    for (const [index, page] of browser.context.pages().entries()) {
      if (page.url().startsWith('http')) await screenshot(page, index ? `${name}-${index + 1}` : name).catch(() => {});
    }
    await browser.close();
    if (relay) relay.close();
    await ui.stop();
    if (failed) console.error(`journey ${name}: world kept at ${world.root}, server log ${ui.logPath}`);
    else world.cleanup();
  }
  const ignored = options.ignoreConsole || (() => false);
  const errors = browser.consoleErrors.filter((message) => !ignored(message));
  if (errors.length) throw new Error(`console errors:\n${errors.join('\n')}`);
  if (browser.foreignRequests.length) throw new Error(`requests to other hosts:\n${browser.foreignRequests.join('\n')}`);
}
