import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, bufferedLogLines, chooseProjectBySearch, cutUntilRunEnds, exactly, jobScenario,
  journey, logLines, openPage, waitForText,
} from '../lib/harness.mjs';

const STAGES = [
  { name: 'Open the shop readme', summary: 'The readme names the cookie catalogue' },
  { name: 'Trace the catalogue export', summary: 'The catalogue export has two entries', delayMs: 1500 },
  { name: 'Describe the data flow', summary: 'Data flows from one exported list', delayMs: 1500 },
];

test('a live stream dropped in the middle of a run reconnects and misses no line', { timeout: 240000 }, async () => {
  const options = {
    world: { scenario: jobScenario({ stages: STAGES }) },
    relay: true,
    // While the connection is cut the page's own requests fail at the network level.
    ignoreConsole: (message) => /net::ERR_|Failed to load resource/.test(message),
  };
  await journey('dropped-stream', options, async ({ world, ui, relay, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Describe how the cookie catalogue reaches the page');
    const runId = await approveForecast(page);
    await waitForText(page, '#terminal', '[1/3] Open the shop readme');

    // Cut every connection and keep new ones out while the job goes on writing output.
    const run = await cutUntilRunEnds({ page, ui, relay, runId });
    assert.equal(run.status, 'complete');
    const linesWhileCut = await logLines(page);
    assert.ok(!linesWhileCut.includes('✓ Data flows from one exported list'), 'the page saw nothing while cut off');

    relay.restore();
    await waitForText(page, '#runStateText', exactly('Complete'), 60000);
    // The page's run sync may see the completion before the stream reconnects; the replay then
    // brings the lines missed.
    const expected = bufferedLogLines(run);
    await waitForText(page, '#terminal', expected[expected.length - 1], 60000);
    // The page's run sync may learn of the completion first and say so in a line of its own.
    const shown = (await logLines(page)).filter((line) => line !== 'Tovo saved state confirms this job completed.');
    assert.deepEqual(shown, expected);
    assert.equal(await page.textContent('#liveProgressCount'), '3 / 3 steps');
  });
});
