import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chooseProjectBySearch, jobScenario, journey, openPage, waitForText } from '../lib/harness.mjs';

// The browser logs the refusal the journey asks for.
const refusal = (message) => message.includes('status of 409 (Conflict)');

test('a forecast refused for capacity keeps its message and the reader\'s selection while the clock runs', { timeout: 120000 }, async () => {
  const scenario = jobScenario({ stages: [{ name: 'Read the shop', summary: 'Read the shop' }] });
  // Usage sits inside the handoff reserve from the start.
  await journey('refused-forecast-alert', { world: { scenario, capacityDropAfterTurns: 0 }, ignoreConsole: refusal }, async ({ world, browser, origin }) => {
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await page.fill('#task', 'Explain the price table');
    await page.click('#analyse');
    await waitForText(page, '#forecastState', 'Analysis unavailable');
    await page.locator('#capacityAlert').waitFor({ state: 'visible' });
    const message = await page.locator('#capacityMessage').textContent();
    assert.match(message, /Analyse this job after capacity recovers\.$/);

    await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.getElementById('capacityMessage'));
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
    });
    await page.waitForTimeout(2500);
    assert.equal(await page.locator('#capacityMessage').textContent(), message);
    assert.equal(await page.evaluate(() => window.getSelection().toString()), message);
  });
});
