import { test } from 'node:test';
import assert from 'node:assert/strict';
import { analyseObjective, jobScenario, journey, openPage, waitForText } from '../lib/harness.mjs';

test('with no project each objective starts without one, and a usage reading that promises nothing says so', { timeout: 120000 }, async () => {
  const scenario = jobScenario({ stages: [{ name: 'Draft the plan', summary: 'Drafted the plan' }] });
  // Two objectives, two scout turns.
  scenario.turns.splice(1, 0, scenario.turns[0]);
  await journey('start-with-nothing', { world: { scenario } }, async ({ browser, origin }) => {
    const page = await openPage(browser, origin);
    await waitForText(page, '#selectedContext', 'No project selected');
    await analyseObjective(page, 'Plan a weekend baking schedule');
    await waitForText(page, '#selectedContext', 'No project selected');

    // The next objective is sent without a folder, not into the first one's workspace.
    const request = page.waitForRequest((sent) => sent.url().endsWith('/api/objective/forecast'));
    await page.fill('#task', 'Write a shopping list for the schedule');
    await page.click('#analyse');
    assert.equal(JSON.parse((await request).postData()).cwd, null);
    await waitForText(page, '#forecastState', /^(Ready for approval|Low capacity · proceed at your discretion)$/);
    await waitForText(page, '#selectedContext', 'No project selected');

    // A reading that neither shows windows nor says capacity is available is no promise of it.
    for (const usage of [{ provider: 'codex', available: false, windows: [] }, { provider: 'codex', windows: [] }]) {
      await page.unroute('**/api/usage*');
      await page.route('**/api/usage*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(usage) }));
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await waitForText(page, '#usagePill', /^Usage unavailable$/, 10000);
    }
    await page.unroute('**/api/usage*');
    await page.route('**/api/usage*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ provider: 'codex', available: true, windows: [] }) }));
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await waitForText(page, '#usagePill', /^Capacity available$/, 10000);
  });
});
