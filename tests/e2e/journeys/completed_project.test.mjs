import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  analyseObjective, approveForecast, chooseProjectBySearch, exactly, jobScenario, journey, openPage, waitForText,
} from '../lib/harness.mjs';

test('opening a completed project shows its completion summary, not a replayed step count', { timeout: 180000 }, async () => {
  const stages = [
    { name: 'Map the project layout', summary: 'Mapped the layout' },
    { name: 'Read the catalogue code', summary: 'Read the catalogue' },
  ];
  await journey('completed-project', { world: { scenario: jobScenario({ stages }) } }, async ({ world, browser, origin }) => {
    const first = await openPage(browser, origin);
    await chooseProjectBySearch(first, 'demo-shop', world.project);
    await analyseObjective(first, 'Summarise the catalogue');
    await approveForecast(first);
    await waitForText(first, '#runStateText', exactly('Complete'), 90000);
    await first.close();

    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await waitForText(page, '#runStateText', exactly('Complete'));
    await waitForText(page, '#currentStage', exactly('All 2 product stages recorded complete'));
    // The run's events are replayed into the panel: its summary stays.
    await waitForText(page, '#terminal', 'Complete ·');
    await page.waitForTimeout(1500);
    assert.equal(await page.locator('#currentStage').textContent(), 'All 2 product stages recorded complete');
    assert.equal(await page.locator('#runStateText').textContent(), 'Complete');
  });
});
