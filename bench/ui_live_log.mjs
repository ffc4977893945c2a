// The page's live log under long output: time until the last of N replayed lines shows, and the
// tab's JavaScript heap and DOM node count afterwards, each against a reference run of fewer lines
// in the same browser (linear growth of the time is lines/reference, e.g. 10x for 20,000/2,000).
//
//   node bench/ui_live_log.mjs [lines] [reference-lines] [runs]
//
// Drives the real `tovo-ai ui` in Debian's chromium with the e2e harness (TOVO_BUILD_DIR names the
// build tree, as for the journeys). The forecast, the approval and the run's event stream are
// answered by the bench itself, so only the page's own work is measured: the whole stream arrives
// at once, as when a tab opens on a long job.
import { jobScenario, launchBrowser, makeWorld, openPage, startUi } from '../tests/e2e/lib/harness.mjs';

const lines = Number(process.argv[2] || 20000);
const reference = Number(process.argv[3] || 2000);
const runs = Number(process.argv[4] || 3);

function eventStream(count, tag) {
  const frames = [];
  for (let k = 1; k <= count; k += 1) {
    const line = k % 7 === 0 ? `  agent text ${k} of ${tag}: ${'lorem ipsum '.repeat(6)}` : `[bench] line ${k} of ${tag}`;
    frames.push(`id: ${tag}-${k}\ndata: ${JSON.stringify({ id: `${tag}-${k}`, kind: 'line', stream: 'stdout', line })}\n\n`);
  }
  frames.push(`data: ${JSON.stringify({ id: `${tag}-end`, kind: 'state', status: 'complete' })}\n\n`);
  return frames.join('');
}

async function measure(browser, origin, project, count, tag) {
  const page = await browser.context.newPage();
  await page.route('**/api/objective/forecast', (route) => route.fulfill({
    status: 200,
    contentType: 'application/json',
    body: JSON.stringify({ context: { cwd: project }, forecast: { runId: tag, cwd: project, provider: 'codex', forecast: {}, capacityFit: { state: 'good' }, planned: [] } }),
  }));
  await page.route('**/api/objective/approve', (route) => route.fulfill({
    status: 202,
    contentType: 'application/json',
    body: JSON.stringify({ id: tag, jobRunId: tag, context: { cwd: project } }),
  }));
  const body = eventStream(count, tag);
  await page.route(`**/api/run/${tag}/events*`, (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body }));
  await openPage({ newPage: async () => page }, origin);
  await page.fill('#task', 'Replay a long log');
  await page.click('#analyse');
  await page.locator('#approve:not([disabled])').waitFor();

  const last = `[bench] line ${count} of ${tag}\n`;
  const lastLine = count % 7 === 0 ? null : last;
  const ms = await page.evaluate(async (expected) => {
    const terminal = document.getElementById('terminal');
    const start = performance.now();
    document.getElementById('approve').click();
    for (;;) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const tail = terminal.lastChild && terminal.lastChild.data;
      if (expected ? tail === expected : tail && tail.startsWith('  agent text')) return performance.now() - start;
    }
  }, lastLine);
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('Performance.enable');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const metric = (name) => metrics.find((entry) => entry.name === name).value;
  const result = { ms, heap: metric('JSHeapUsedSize'), nodes: metric('Nodes') };
  await page.close();
  return result;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const world = makeWorld({ scenario: jobScenario({ stages: [{ name: 'Bench', summary: 'Bench' }] }) });
const ui = await startUi(world);
const browser = await launchBrowser({ allowedOrigin: new URL(ui.url).origin });
try {
  const small = [];
  const large = [];
  for (let run = 0; run < runs; run += 1) {
    small.push(await measure(browser, ui.url, world.project, reference, `ref${run}`));
    large.push(await measure(browser, ui.url, world.project, lines, `big${run}`));
  }
  const pick = (set, key) => median(set.map((entry) => entry[key]));
  const row = (label, key, unit, scale = 1) => {
    const a = pick(small, key) / scale;
    const b = pick(large, key) / scale;
    console.log(`${label.padEnd(28)} ${reference} lines ${a.toFixed(1).padStart(10)} ${unit}   ${lines} lines ${b.toFixed(1).padStart(10)} ${unit}   ratio ${(b / a).toFixed(2)}x`);
  };
  console.log(`live log, median of ${runs} runs (linear growth would be ${(lines / reference).toFixed(1)}x)`);
  row('time until the last line', 'ms', 'ms');
  row('JS heap after the run', 'heap', 'MB', 1024 * 1024);
  row('DOM nodes after the run', 'nodes', 'nodes');
} finally {
  await browser.close();
  await ui.stop();
  world.cleanup();
}
