import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  analyseObjective, chooseProjectBySearch, exactly, jobScenario, journey, openPage, rateLimits, waitForText,
} from '../lib/harness.mjs';

test('a forecast that barely fits is run anyway at the user’s word and completes', { timeout: 180000 }, async () => {
  const scenario = jobScenario({ stages: [{ name: 'Draft the plan', summary: 'Drafted the plan' }] });
  await journey('tight-run-anyway', { world: { scenario } }, async ({ world, browser, origin }) => {
    // Little capacity left, yet above the handoff reserve: the forecast is tight, not refused.
    fs.writeFileSync(path.join(world.env.TOVO_E2E_DIR, 'usage-normal.json'), JSON.stringify(rateLimits(94, 60)));
    const page = await openPage(browser, origin);
    await chooseProjectBySearch(page, 'demo-shop', world.project);
    await analyseObjective(page, 'Plan a weekend baking schedule');
    await waitForText(page, '#forecastState', exactly('Low capacity · proceed at your discretion'));
    assert.equal(await page.textContent('#approve'), 'Run anyway →');
    assert.equal(await page.locator('#waitForecastCapacity').isHidden(), false);

    const request = page.waitForRequest((sent) => sent.url().endsWith('/api/objective/approve'));
    await page.click('#approve');
    assert.equal(JSON.parse((await request).postData()).runAnyway, true);
    await waitForText(page, '#runStateText', exactly('Complete'), 90000);
    assert.equal(await page.textContent('#forecastState'), 'Approved');
  });
});
