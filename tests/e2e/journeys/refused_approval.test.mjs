import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

test('an approved forecast is no longer offered, Remove clears the old workspace, a refused approval stays refused', { timeout: 180000 }, async () => {
  const scenario = jobScenario({ stages: [{ name: 'Read the shop', summary: 'Read the shop' }] });
  // A second objective: one more scout turn.
  scenario.turns.push(scenario.turns[0]);
  const options = { world: { scenario }, ignoreConsole: (message) => message.includes('status of 409 (Conflict)') };
  await journey('refused-approval', options, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Explain the shop');
    await approveForecast(page);
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    assert.equal(await page.textContent('#forecastState'), 'Approved');
    assert.equal(await page.locator('#approve').isDisabled(), true);

    await page.locator('#runWorkspace').waitFor({ state: 'visible' });
    await page.click('#removeContext');
    await waitForText(page, '#selectedContext', 'No project selected');
    assert.equal(await page.locator('#runWorkspace').isVisible(), false);

    // The server refuses the approval (the forecast was approved elsewhere): Approve stays off.
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Explain the shop again');
    await page.route('**/api/objective/approve', (route) => route.fulfill({
      status: 409,
      contentType: 'application/json',
      body: JSON.stringify({ error: 'Forecast is running, not awaiting approval.' }),
    }));
    await page.click('#approve');
    await waitForText(page, '#forecastState', exactly('Approval refused · analyse again'));
    await waitForText(page, '#terminal', 'Forecast is running, not awaiting approval.');
    assert.equal(await page.locator('#approve').isDisabled(), true);
  });
});
