import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, cutUntilRunEnds, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

// More lines than the server keeps for replay are written while the page is cut off.
const burst = Array.from({ length: 1500 }, (_, i) => `catalogue entry ${i + 1}`).join('\n');
const STAGES = [
  { name: 'Open the shop readme', summary: 'The readme names the cookie catalogue', delayMs: 2000 },
  { name: 'List the catalogue', summary: 'Listed the catalogue', deliverable: burst, delayMs: 1500 },
];

test('a stream cut while more lines were written than the server replays says that lines were missed', { timeout: 240000 }, async () => {
  const options = {
    world: { scenario: jobScenario({ stages: STAGES }) },
    relay: true,
    ignoreConsole: (message) => /net::ERR_|Failed to load resource/.test(message),
  };
  await journey('stream-gap', options, async ({ world, ui, relay, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'List every entry of the cookie catalogue');
    const runId = await approveForecast(page);
    await waitForText(page, '#terminal', '[1/2] Open the shop readme');

    await cutUntilRunEnds({ page, ui, relay, runId });
    relay.restore();
    const notice = 'Some live output was missed while the stream was cut; the job’s own log keeps all of it.';
    await waitForText(page, '#terminal', notice, 60000);
    // The notice follows the replayed lines, where it is seen, not above them out of view.
    const log = await page.locator('#terminal').textContent();
    assert.ok(log.includes('catalogue entry 1500'), 'the replay shows the burst’s last line');
    assert.ok(log.indexOf(notice) > log.lastIndexOf('catalogue entry 1500'), 'the notice comes after the replayed lines');
  });
});
