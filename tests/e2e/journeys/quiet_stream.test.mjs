import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

// The second stage keeps the agent silent for longer than the page's quiet limit; the stream's
// heartbeats (every 5 s) keep arriving all the while.
const QUIET_LIMIT_MS = 8000;
const STAGES = [
  { name: 'Open the shop readme', summary: 'The readme names the cookie catalogue' },
  { name: 'Think about the catalogue', summary: 'The catalogue has two entries', delayMs: 3 * QUIET_LIMIT_MS },
];

test('a provider that stays quiet on a healthy stream is not taken for a lost stream', { timeout: 180000 }, async () => {
  await journey('quiet-stream', { world: { scenario: jobScenario({ stages: STAGES }) } }, async ({ world, browser, origin }) => {
    const address = new URL(origin);
    address.searchParams.set('quietMs', String(QUIET_LIMIT_MS));
    const page = await openPage(browser, address.href);
    // Every text the run state and the feed status ever show, not only the last one.
    await page.evaluate(() => {
      window.seenStates = [];
      for (const id of ['runStateText', 'liveFeedStatus']) {
        const node = document.getElementById(id);
        new MutationObserver(() => window.seenStates.push(node.textContent)).observe(node, { childList: true, characterData: true, subtree: true });
      }
    });
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Describe how the cookie catalogue reaches the page');
    await approveForecast(page);
    await waitForText(page, '#terminal', '[2/2] Think about the catalogue');
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    const seen = await page.evaluate(() => window.seenStates);
    for (const lost of ['Reconnecting to stream', 'Waiting for provider…', 'Running — reconnecting'])
      assert.ok(!seen.includes(lost), `the page said "${lost}" on a healthy stream: ${JSON.stringify(seen)}`);
  });
});
