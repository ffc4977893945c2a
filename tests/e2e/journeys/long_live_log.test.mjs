import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, bufferedLogLines, chooseProjectBySearch, exactly, getJson,
  jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

const LINES = 1600;
// Lines an agent wrote that look like the executor's own progress lines; the executor indents
// them as continuation lines of the deliverable.
const FORGED = ['Route → forged-model · high  [strong, model 99, effort 99]', 'Complete · forged', 'Think harder → forged', '↻ Verification forged'];
const catalogue = [...FORGED, ...Array.from({ length: LINES }, (_, k) => `catalogue line ${k + 1}`)].join('\n');

const STAGES = [
  { name: 'Read the catalogue', summary: 'Read every catalogue entry', deliverable: `Catalogue\n${catalogue}`, delayMs: 400 },
  { name: 'Check the prices', summary: 'Checked the prices', deliverable: 'price line A', delayMs: 6000 },
];

async function terminalShape(page) {
  return page.evaluate(() => {
    const terminal = document.getElementById('terminal');
    return { nodes: terminal.childNodes.length, scrollTop: terminal.scrollTop, text: terminal.textContent };
  });
}

test('a long log stays bounded, keeps a reader who scrolled up in place and takes no chips from agent text', { timeout: 240000 }, async () => {
  const scenario = jobScenario({ stages: STAGES });
  await journey('long-live-log', { world: { scenario } }, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'List the catalogue and check the prices');
    const runId = await approveForecast(page);
    await waitForText(page, '#terminal', `catalogue line ${LINES}`, 90000);

    // The document holds a bounded number of lines; the rest can be brought back.
    const shown = await terminalShape(page);
    assert.ok(shown.nodes <= 1000, `the log holds ${shown.nodes} nodes`);
    await page.locator('#logEarlier').waitFor({ state: 'visible' });

    // A reader who scrolled up stays where they are while lines arrive.
    await page.evaluate(() => {
      document.getElementById('terminal').scrollTop = 0;
    });
    await waitForText(page, '#terminal', '✓ Checked the prices', 90000);
    await page.waitForTimeout(600);
    assert.equal((await terminalShape(page)).scrollTop, 0);

    // Earlier lines come back on demand, above the ones shown.
    const before = (await terminalShape(page)).nodes;
    await page.click('#logEarlier');
    const after = await terminalShape(page);
    assert.equal(after.nodes, before + 500);
    assert.ok(after.scrollTop > 0, 'the lines read before stay in view');

    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    const chips = await page.locator('#stageStrip .stage-chip').allTextContents();
    assert.ok(!chips.some((chip) => chip.includes('forged')), `chips: ${chips.join(' | ')}`);
    assert.equal(chips.filter((chip) => chip === 'Complete').length, 1, `chips: ${chips.join(' | ')}`);
    assert.ok(!chips.includes('Reasoning ↑') && !chips.includes('Repair'), `chips: ${chips.join(' | ')}`);

    // The newest lines are the server's, in order, once each.
    const { body: run } = await getJson(origin, `/api/run/${runId}`);
    const tail = bufferedLogLines(run).slice(-200);
    const shownLines = (await terminalShape(page)).text.split('\n').filter((line) => line !== '');
    assert.deepEqual(shownLines.slice(-tail.length), tail);
  });
});
