import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, bufferedLogLines, exactly, getJson, jobScenario, journey,
  logLines, openPage, waitForText,
} from '../lib/harness.mjs';

const STAGES = [
  { name: 'List the product pages', summary: 'Listed five product pages', delayMs: 1500 },
  { name: 'Read the price table', summary: 'Read the price table module', delayMs: 1500 },
  { name: 'Note the currency handling', summary: 'Currency is formatted in one helper', delayMs: 1500 },
];

test('a second tab on a running job shows the same live lines once each', { timeout: 240000 }, async () => {
  const scenario = jobScenario({ stages: STAGES });
  // The server starts inside the project, so a fresh tab finds the running job on its own.
  const options = { world: { scenario }, serverInProject: true };
  await journey('second-tab', options, async ({ world, browser, origin }) => {
    const first = await openPage(browser, origin);
    // The folder the server started in is the finder's first root (a root is never a search
    // result): browse it and use it.
    await first.click('#findProject');
    await first.locator('#finderRoots .root-chip', { hasText: exactly('demo-shop') }).click();
    await waitForText(first, '#browsePath', world.project);
    await first.click('#useBrowseFolder');
    await first.locator('#projectFinder').waitFor({ state: 'hidden' });
    await waitForText(first, '#selectedContext', world.project);
    await analyseObjective(first, 'Explain how prices are shown in the shop');
    const runId = await approveForecast(first);
    await waitForText(first, '#terminal', '[1/3] List the product pages');

    const second = await browser.context.newPage();
    await second.goto(origin);
    await waitForText(second, '#resumeTitle', exactly('Tovo execution detected'));
    await waitForText(second, '#selectedContext', world.project);

    for (const page of [first, second]) await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    const { body: run } = await getJson(origin, `/api/run/${runId}`);
    const expected = bufferedLogLines(run);
    assert.ok(expected.includes('✓ Currency is formatted in one helper'));
    assert.deepEqual(await logLines(first), expected);
    assert.deepEqual(await logLines(second), expected);
  });
});
